/*
 * Converts subject alternative names between OpenSSL's GENERAL_NAMES and lists of strings, one
 * list for each supported kind. Order is kept within a kind but not between kinds, because writing
 * emits all DNS names, then email addresses, IP addresses and URIs. IP addresses change form on
 * the way, raw bytes in the certificate and text in the struct, while the other kinds are copied
 * as they stand.
 */
#include "lib/crypto/san.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"

namespace ferni::lib::crypto {

namespace {

std::string asn1Text(const ASN1_STRING* s) {
  // Built from the stored length, so a zero byte inside the value is kept rather than ending the
  // string.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// Ownership moves in two steps: the string to gn, then gn to names. A failure frees whatever has
// not been handed over yet and returns false.
bool addName(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) return false;
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  // ASN1_STRING_set copies the bytes, so value need not outlive the call.
  if (!s || !ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()))) {
    ASN1_STRING_free(s);
    GENERAL_NAME_free(gn);
    return false;
  }
  // From here gn owns s, so freeing gn releases both.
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
  // A null list gives an empty result, the same as a list without any supported names.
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
        out.ip_addresses.push_back(net::IPText(std::span<const uint8_t>(
            ASN1_STRING_get0_data(gn->d.iPAddress), static_cast<size_t>(ASN1_STRING_length(gn->d.iPAddress)))));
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
    auto ip = net::ParseIP(n);
    // The caller's text is at fault here, not an OpenSSL call, so the message quotes the address
    // instead of the error queue.
    if (!ip) return Error(Sprintf("invalid IP address %q", n));
    if (!addName(names.get(), GEN_IPADD,
                 std::string_view(reinterpret_cast<const char*>(ip->data()), ip->size())))
      return OpenSSLError("building subject alternative names");
  }
  for (const auto& n : uris)
    if (!addName(names.get(), GEN_URI, n)) return OpenSSLError("building subject alternative names");
  return names;
}

}  // namespace ferni::lib::crypto
