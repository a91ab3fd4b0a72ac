/*
 * Converts X.509 names between OpenSSL's X509_NAME and a struct of plain strings. Reading walks
 * the entries in order, turns each value into UTF-8 and files it under its attribute, then renders
 * the whole name as one line of text. Writing works from the separate fields alone, so the text
 * plays no part in it and attributes without a field are not carried over. OpenSSL failures while
 * reading give empty strings and drain the error queue, while failures in writing come back as an
 * Error with the queued reasons.
 */
#include "lib/crypto/name.h"

#include <openssl/asn1.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "lib/crypto/openssl_error.h"

namespace ferni::lib::crypto {

namespace {

std::string entryText(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  // On success OpenSSL allocates the buffer and the caller must free it; a negative length means
  // that there is no buffer to free.
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  if (len < 0) {
    // Drained so that these reasons do not turn up in the message of a later, unrelated
    // OpenSSLError on this thread.
    TakeOpenSSLErrors();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string onelineText(const X509_NAME* name) {
  BioHandle bio(BIO_new(BIO_s_mem()));
  // The RFC 2253 flags print the last entry first and escape special characters. Clearing ESC_MSB
  // keeps non-ASCII characters as UTF-8 instead of backslash-hex escapes.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    TakeOpenSSLErrors();
    return {};
  }
  char* data = nullptr;
  // data points into memory that the BIO owns, so the string must be copied out before bio is
  // destroyed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Looks at the fields only: a name read with nothing but attributes that have no field counts as
// empty even though its text is not.
bool DistinguishedName::empty() const {
  return common_name.empty() && serial_number.empty() && country.empty() && organization.empty() &&
         organizational_unit.empty() && locality.empty() && province.empty() && street_address.empty() &&
         postal_code.empty();
}

DistinguishedName DistinguishedName::FromX509(const X509_NAME* name) {
  DistinguishedName out;
  if (!name) return out;
  const int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; i++) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    std::string value = entryText(e);
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_commonName:
        // Single-valued, so the last entry wins: CN=a followed by CN=b leaves "b". The list fields
        // below keep each entry in the order of the name.
        out.common_name = std::move(value);
        break;
      case NID_serialNumber:
        out.serial_number = std::move(value);
        break;
      case NID_countryName:
        out.country.push_back(std::move(value));
        break;
      case NID_organizationName:
        out.organization.push_back(std::move(value));
        break;
      case NID_organizationalUnitName:
        out.organizational_unit.push_back(std::move(value));
        break;
      case NID_localityName:
        out.locality.push_back(std::move(value));
        break;
      case NID_stateOrProvinceName:
        out.province.push_back(std::move(value));
        break;
      case NID_streetAddress:
        out.street_address.push_back(std::move(value));
        break;
      case NID_postalCode:
        out.postal_code.push_back(std::move(value));
        break;
      default:
        break;
    }
  }
  // Rendered from the source name rather than from the fields, so it also shows attributes that
  // the switch skipped.
  out.text = onelineText(name);
  return out;
}

Result<X509NameHandle> DistinguishedName::ToX509() const {
  X509NameHandle name(X509_NAME_new());
  if (!name) return OpenSSLError("building name");
  auto add = [&](int nid, const std::string& value) -> bool {
    // Location -1 with set 0 appends the value as a new RDN of its own, so the order of calls is
    // the order in the name.
    return X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  auto addAll = [&](int nid, const std::vector<std::string>& values) -> bool {
    for (const auto& v : values)
      if (!add(nid, v)) return false;
    return true;
  };
  if (!addAll(NID_countryName, country) || !addAll(NID_stateOrProvinceName, province) ||
      !addAll(NID_localityName, locality) || !addAll(NID_streetAddress, street_address) ||
      !addAll(NID_postalCode, postal_code) || !addAll(NID_organizationName, organization) ||
      !addAll(NID_organizationalUnitName, organizational_unit) ||
      (!common_name.empty() && !add(NID_commonName, common_name)) ||
      (!serial_number.empty() && !add(NID_serialNumber, serial_number)))
    return OpenSSLError("building name");
  return name;
}

}  // namespace ferni::lib::crypto
