// Subject alternative names of certificates and certificate requests, and
// the text form of the IP addresses among them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/net/ip.h"
#include "lib/crypto/handles.h"

namespace ferni::lib::crypto {

struct SubjectAltNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> email_addresses;
  std::vector<std::string> ip_addresses;  // text: dotted IPv4, RFC 5952 IPv6
  std::vector<std::string> uris;

  bool empty() const {
    return dns_names.empty() && email_addresses.empty() && ip_addresses.empty() && uris.empty();
  }

  // Reads the kinds above from a GeneralNames value, others are ignored.
  static SubjectAltNames FromGeneralNames(const GENERAL_NAMES* names);
  // Fails on an IP address that does not parse.
  Result<GeneralNamesHandle> ToGeneralNames() const;
};

// IP addresses as text and back live with the network layer.

}  // namespace ferni::lib::crypto
