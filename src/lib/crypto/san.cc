#include "lib/crypto/san.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"

namespace ferni::lib::crypto {

namespace {

std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

bool addName(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) return false;
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!s || !ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()))) {
    ASN1_STRING_free(s);
    GENERAL_NAME_free(gn);
    return false;
  }
  GENERAL_NAME_set0_value(gn, type, s);
  if (!sk_GENERAL_NAME_push(names, gn)) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

}  // namespace

SubjectAltNames SubjectAltNames::FromGeneralNames(const GENERAL_NAMES* names) {
  SubjectAltNames out;
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    switch (gn->type) {
      case GEN_DNS:
        out.dns_names.push_back(asn1Text(gn->d.dNSName));
        break;
      case GEN_EMAIL:
        out.email_addresses.push_back(asn1Text(gn->d.rfc822Name));
        break;
      case GEN_URI:
        out.uris.push_back(asn1Text(gn->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD:
        out.ip_addresses.push_back(IPText(std::span<const uint8_t>(ASN1_STRING_get0_data(gn->d.iPAddress),
                                                                   static_cast<size_t>(ASN1_STRING_length(gn->d.iPAddress)))));
        break;
      default:
        break;
    }
  }
  return out;
}

Result<GeneralNamesHandle> SubjectAltNames::ToGeneralNames() const {
  GeneralNamesHandle names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSSLError("building subject alternative names");
  for (const auto& n : dns_names)
    if (!addName(names.get(), GEN_DNS, n)) return OpenSSLError("building subject alternative names");
  for (const auto& n : email_addresses)
    if (!addName(names.get(), GEN_EMAIL, n)) return OpenSSLError("building subject alternative names");
  for (const auto& n : ip_addresses) {
    auto ip = ParseIP(n);
    if (!ip) return Error(Sprintf("invalid IP address %q", n));
    if (!addName(names.get(), GEN_IPADD,
                 std::string_view(reinterpret_cast<const char*>(ip->data()), ip->size())))
      return OpenSSLError("building subject alternative names");
  }
  for (const auto& n : uris)
    if (!addName(names.get(), GEN_URI, n)) return OpenSSLError("building subject alternative names");
  return names;
}

std::string IPText(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) ip = ip.subspan(12);
  if (ip.size() == 4) return Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  if (ip.size() != 16) {
    return "?" + HexEncode(std::string_view(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", groups[i]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  std::vector<uint8_t> out(16);
  if (s.find(':') == std::string::npos) {
    out.resize(4);
    if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace ferni::lib::crypto
