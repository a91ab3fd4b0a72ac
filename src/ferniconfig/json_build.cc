/*
 * Converts the result of encoding a value into raw JSON, or into a warning and an empty optional.
 * The templates in the header do the encoding and pass its Result here; one function hands the
 * text on, the other parses it, adds a member and encodes it again.
 */
#include "ferniconfig/json_build.h"

#include "lib/base/format.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "lib/json/syntax_error.h"

namespace ferni::ferniconfig {

namespace json = lib::json;

namespace {
// A null list means the caller does not want warnings, and the message is dropped. File and line
// keep their defaults, as no source position is known here.
void warn(std::vector<Warning>* warnings, std::string message) {
  if (!warnings) return;
  Warning w;
  w.message = std::move(message);
  warnings->push_back(std::move(w));
}
}  // namespace

std::optional<json::RawJSON> JSONFromResult(lib::Result<std::string> encoded, std::vector<Warning>* warnings) {
  if (!encoded) {
    warn(warnings, encoded.error().message());
    return std::nullopt;
  }
  return json::RawJSON(std::move(*encoded));
}

std::optional<json::RawJSON> JSONModuleObjectFromResult(lib::Result<std::string> encoded, std::string_view field,
                                                        std::string_view value, std::vector<Warning>* warnings) {
  if (!encoded) {
    warn(warnings, encoded.error().message());
    return std::nullopt;
  }
  json::ParseOptions opts;
  // Integers above 2^53 lose precision: 9007199254740993 becomes 9007199254740992.
  opts.numbers_as_double = true;
  lib::Result<json::Value> parsed = json::Parse(*encoded, opts);
  if (!parsed) {
    // A negative offset means that the error carries no position, so the message is used alone.
    int64_t off = json::SyntaxErrorOffset(parsed.error());
    warn(warnings, off >= 0 ? lib::Sprintf("%v, at offset %d", parsed.error(), off) : parsed.error().message());
    return std::nullopt;
  }
  // A member needs an object to go into; an encoded list such as [1,2] stops here.
  if (!parsed->isObject()) {
    warn(warnings, lib::Sprintf("json: cannot unmarshal %s into value of type map[string]interface {}",
                                json::KindName(parsed->kind())));
    return std::nullopt;
  }
  parsed->set(field, json::Value(value));
  json::EncodeOptions enc;
  enc.sort_keys = true;
  lib::Result<std::string> out = json::Encode(*parsed, enc);
  if (!out) {
    warn(warnings, out.error().message());
    return std::nullopt;
  }
  return json::RawJSON(std::move(*out));
}

}  // namespace ferni::ferniconfig
