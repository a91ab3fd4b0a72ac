/*
 * Turns a key pair into a cache entry by collecting its names and hashing its chain, and answers
 * questions about its lifetime. PEM input is parsed first and then takes the same path as a ready
 * key pair.
 */
#include "morvane/certificates.h"

#include "lib/base/strings.h"
#include "lib/time/clock.h"
#include "morvane/crypto.h"

namespace ferni::morvane {

const Error& ErrUnusableCertificate() {
  static const Error kError{"unusable certificate"};
  return kError;
}

// NotAfter is inclusive, so validity lasts through that whole second: 12:00:00 gives 12:00:01.
lib::Time expiresAt(const lib::crypto::Certificate& leaf) {
  return leaf.NotAfter().Truncate(lib::kSecond).Add(lib::kSecond);
}

lib::Time Certificate::ExpiresAt() const { return expiresAt(Leaf()); }

bool Certificate::Expired() const { return lib::Now().After(ExpiresAt()); }

// A ratio of 0 means one third: a 90-day certificate has a 30-day window and is due after day 60.
// A zero not_after is never due.
bool currentlyInRenewalWindow(lib::Time not_before, lib::Time not_after, double ratio) {
  if (not_after.IsZero()) return false;
  if (ratio == 0) ratio = 1.0 / 3;
  const lib::Duration lifetime = not_after.Sub(not_before);
  const lib::Duration window(static_cast<int64_t>(static_cast<double>(lifetime.Nanoseconds()) * ratio));
  return lib::Now().After(not_after.Add(lib::Duration(-window.Nanoseconds())));
}

Result<Certificate> fillCertFromLeaf(std::shared_ptr<const lib::tls::CertifiedKey> key_pair) {
  if (!key_pair || key_pair->Chain().empty()) return Error("certificate is empty");
  const lib::crypto::Certificate& leaf = key_pair->Leaf();
  Certificate cert;
  const std::string common_name = leaf.Subject().common_name;
  if (!common_name.empty()) cert.Names.push_back(lib::ToLowerASCII(common_name));
  const lib::crypto::SubjectAltNames sans = leaf.SANs();
  // The common name goes first and is skipped here when repeated. These groups are lowercased for
  // lookup; URIs below keep their case, which can be significant.
  for (auto* group : {&sans.dns_names, &sans.ip_addresses, &sans.email_addresses}) {
    for (const std::string& name : *group)
      if (name != common_name) cert.Names.push_back(lib::ToLowerASCII(name));
  }
  for (const std::string& uri : sans.uris)
    if (uri != common_name) cert.Names.push_back(uri);
  if (cert.Names.empty()) return Error("certificate has no names");
  // Hashed before key_pair is moved into the certificate on the next line.
  cert.hash = hashCertificateChain(key_pair->Chain());
  cert.tls = std::move(key_pair);
  return cert;
}

Result<Certificate> makeCertificate(std::string_view cert_pem, std::string_view key_pem) {
  Result<std::shared_ptr<const lib::tls::CertifiedKey>> pair = lib::tls::CertifiedKey::FromPEM(cert_pem, key_pem);
  if (!pair) return pair.error();
  return fillCertFromLeaf(std::move(*pair));
}

}  // namespace ferni::morvane
