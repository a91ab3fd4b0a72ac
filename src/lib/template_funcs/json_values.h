// Conversions between JSON values and template values.
#pragma once

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/template/value.h"

namespace ferni::lib::tmpl {

// Objects become maps, arrays lists, null nil. An integral number becomes an
// int (a uint above the int range), any other number a float; a number beyond
// the range of a float keeps its literal text as a string.
Value ValueFromJSON(const json::Value& v);

// The reverse: maps become objects with sorted members, times RFC 3339 text.
// Fails on NaN or infinite floats, functions, host objects and nesting deeper
// than the JSON parser accepts.
Result<json::Value> ValueToJSON(const Value& v);

}  // namespace ferni::lib::tmpl
