// A connection policy's restriction of which cached certificates may be
// served: by serial number, subject organization, key algorithm and tags.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/record.h"
#include "lib/tls/client_hello.h"
#include "morvane/certificates.h"

namespace ferni::fernitls {

// An integer of any size, read from a JSON string of decimal digits with an
// optional sign (a JSON number is refused); kept in canonical form.
class BigInt {
 public:
  BigInt() = default;
  static lib::Result<BigInt> Parse(std::string_view text);

  // Sign and digits, no leading zeros: "0", "12", "-7".
  const std::string& String() const { return digits_; }
  bool operator==(const BigInt&) const = default;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;

 private:
  std::string digits_ = "0";
};

// X.509 public key algorithms, by their numbers; names only for those a
// policy may select.
enum class PublicKeyAlgorithm : uint8_t { kUnknown = 0, kRSA = 1, kDSA = 2, kECDSA = 3, kEd25519 = 4 };

lib::Error UnmarshalJSON(std::string_view raw, PublicKeyAlgorithm& algo);
void MarshalJSON(std::string& out, const PublicKeyAlgorithm& algo);
bool IsEmptyJSON(const PublicKeyAlgorithm& algo);
// The algorithm of a certificate's public key.
PublicKeyAlgorithm publicKeyAlgorithmOf(const lib::crypto::Certificate& cert);

class CustomCertSelectionPolicy {
 public:
  std::vector<BigInt> serial_number;
  std::vector<std::string> subject_organization;
  PublicKeyAlgorithm public_key_algorithm = PublicKeyAlgorithm::kUnknown;
  std::vector<std::string> any_tag;
  std::vector<std::string> all_tags;

  // Among the candidates that pass every filter, the one the default rule
  // picks; "no certificates matched custom selection policy" when none does.
  lib::Result<morvane::Certificate> SelectCertificate(const lib::tls::ClientHelloInfo& hello,
                                                      std::span<const morvane::Certificate> choices) const;

 private:
  bool passes(const morvane::Certificate& cert) const;
};
FERNI_JSON_FIELDS(CustomCertSelectionPolicy, (serial_number, "serial_number", omitempty),
                  (subject_organization, "subject_organization", omitempty),
                  (public_key_algorithm, "public_key_algorithm", omitempty), (any_tag, "any_tag", omitempty),
                  (all_tags, "all_tags", omitempty));

}  // namespace ferni::fernitls
