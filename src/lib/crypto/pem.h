// PEM (RFC 7468 textual encoding, with the optional RFC 1421 headers): blocks
// of base64 DER between "-----BEGIN <type>-----" and "-----END <type>-----".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferni::lib::crypto {

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string bytes;                                         // the decoded body
};

// The first well-formed block in data, with *rest set to the text after it;
// nullopt (and *rest = data) when there is none. Text around blocks and
// malformed blocks are skipped.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest);

// A block without headers, body lines of 64 characters.
std::string PemEncode(std::string_view type, std::string_view der);
void AppendPem(std::string& out, std::string_view type, std::string_view der);

}  // namespace ferni::lib::crypto
