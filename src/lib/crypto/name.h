// X.509 distinguished names (subject and issuer), as the fields commonly set.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/handles.h"

namespace ferni::lib::crypto {

struct DistinguishedName {
  std::string common_name;
  std::string serial_number;
  std::vector<std::string> country;
  std::vector<std::string> organization;
  std::vector<std::string> organizational_unit;
  std::vector<std::string> locality;
  std::vector<std::string> province;
  std::vector<std::string> street_address;
  std::vector<std::string> postal_code;
  // The whole name as text, most significant attribute last, "CN=a,O=b"
  // (RFC 4514 escaping). Filled when read from a certificate or request.
  std::string text;

  bool empty() const;
  const std::string& String() const { return text; }

  static DistinguishedName FromX509(const X509_NAME* name);
  // A name with the fields above, in the order C, ST, L, STREET, PC, O, OU,
  // CN, SERIALNUMBER.
  Result<X509NameHandle> ToX509() const;
};

}  // namespace ferni::lib::crypto
