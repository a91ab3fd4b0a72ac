// Writing JSON: strings escaped for safe embedding (<, >, & and U+2028/U+2029
// as \u escapes unless turned off), generic values in member order or sorted,
// and re-formatting of existing JSON text (Compact, Indent).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace ferni::lib::json {

struct EncodeOptions {
  // Object members in ascending byte order of their names (as generic maps
  // are written); otherwise in their order.
  bool sort_keys = false;
  // <, > and & inside strings as \u003c, \u003e, \u0026.
  bool escape_html = true;
  // Pretty output when either is set: each element on its own line, starting
  // with prefix and one indent per level (the first line has neither).
  std::string_view prefix;
  std::string_view indent;
};

// Appends s as a JSON string literal: " and \ escaped, \n \r \t as such,
// other control characters as \u00XX, U+2028 and U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

// Appends v as JSON. Numbers keep their text when they have one. Fails (and
// appends nothing) on a number that is NaN or infinite.
Error AppendValue(std::string& out, const Value& v, const EncodeOptions& options = {});
Result<std::string> Encode(const Value& v, const EncodeOptions& options = {});

// Appends the valid JSON text `json` without insignificant white space,
// escaping <, >, & and U+2028/U+2029 inside strings when escape_html is set.
// Invalid JSON fails with its syntax error and appends nothing.
Error Compact(std::string& out, std::string_view json, bool escape_html = true);
// Appends `json` re-indented: each element on a new line that starts with
// prefix and one copy of indent per level; empty arrays and objects stay
// "[]" and "{}". Invalid JSON fails and appends nothing.
Error Indent(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent);

// "json: unsupported value: NaN" (or +Inf, -Inf).
Error UnsupportedFloatError(double v);

}  // namespace ferni::lib::json
