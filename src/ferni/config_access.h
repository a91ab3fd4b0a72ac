// Reading and editing the raw configuration tree by path, as the admin API
// and the configuration lifecycle do. Callers hold the raw-document lock.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/raw_json.h"
#include "lib/json/value.h"

namespace ferni {

// The admin endpoint's error: an HTTP status (0 means 500), the cause, the
// text shown to the client (the cause's when empty) and adapter warnings to
// pass on, as an encoded JSON array of warning objects (empty: none).
struct APIError final : lib::ErrorPayload {
  int http_status = 0;
  lib::Error err;
  std::string message;
  lib::json::RawJSON warnings;
};
// An error carrying an APIError payload, whose text is err's (or message).
lib::Error MakeAPIError(int status, lib::Error err, std::string message = {}, lib::json::RawJSON warnings = {});

// Reads (GET, into *out, encoded and followed by a newline) or edits `root`
// (the object {"config": <document>}) at `path`.
lib::Error unsyncedConfigAccess(lib::json::Value& root, std::string_view method, std::string_view path,
                                std::string_view body, std::string* out);

// A decimal index as it must be written: no sign, no leading zeros.
lib::Result<int64_t> parseCanonicalArrayIndex(std::string_view text);

// The document without its "@id" members, which exist only for the admin
// API. Works on the parsed document, so that strings that merely contain
// "@id" stay as they are; the result is compact, members in their order.
lib::Result<std::string> RemoveMetaFields(std::string_view json);

// Encodes a generic value as the admin API and the lifecycle write documents:
// compact, generic object members in byte order, <, > and & escaped.
lib::Result<std::string> encodeRawConfig(const lib::json::Value& v);

}  // namespace ferni
