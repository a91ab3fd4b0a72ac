// Certificates for tests: a root, an intermediate and leaves, made on the fly.
#pragma once

#include <string>
#include <vector>

#include "lib/crypto/certificate.h"
#include "lib/crypto/create_certificate.h"
#include "lib/crypto/keys.h"
#include "lib/time/clock.h"

namespace ferni::lib::crypto::testing {

// A certificate together with its private key, so that what one maker returns can serve as the
// parent of the next: root, then intermediate, then leaf.
struct Issued {
  Certificate cert;
  PrivateKey key;
};

// A self-signed authority.
inline Issued MakeRoot(const std::string& cn, KeyType type = KeyType::kP256) {
  Issued out;
  out.key = *GenerateKey(type);
  CertificateTemplate t;
  t.subject.common_name = cn;
  // Starting an hour back makes the certificate valid at once, even if the clock it is checked
  // against runs slightly behind.
  t.not_before = Now().Add(-kHour);
  t.not_after = Now().Add(24 * kHour);
  t.is_ca = true;
  t.key_usage = kKeyUsageCertSign | kKeyUsageCRLSign | kKeyUsageDigitalSignature;
  // The new key signs its own public key, and the empty Certificate stands for having no parent.
  out.cert = *CreateCertificate(t, out.key.Public(), Certificate(), out.key);
  return out;
}

// An authority issued by parent.
inline Issued MakeIntermediate(const Issued& parent, const std::string& cn) {
  Issued out;
  out.key = *GenerateKey(KeyType::kP256);
  CertificateTemplate t;
  t.subject.common_name = cn;
  t.not_before = Now().Add(-kHour);
  t.not_after = Now().Add(24 * kHour);
  t.is_ca = true;
  // In X.509 a path length of zero allows no further CA below this one, only leaves.
  t.max_path_len = 0;
  t.key_usage = kKeyUsageCertSign | kKeyUsageCRLSign;
  // The certificate carries the new public key but is signed with the parent's private key.
  out.cert = *CreateCertificate(t, out.key.Public(), parent.cert, parent.key);
  return out;
}

// A leaf for names (DNS names, or IP addresses when they parse as such).
inline Issued MakeLeaf(const Issued& parent, const std::vector<std::string>& names,
                       std::vector<ExtKeyUsage> ekus = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth},
                       KeyType type = KeyType::kP256) {
  Issued out;
  out.key = *GenerateKey(type);
  CertificateTemplate t;
  // The first name doubles as the common name, even when it is an IP address; without names the
  // subject stays empty.
  if (!names.empty()) t.subject.common_name = names.front();
  for (const auto& n : names) (net::ParseIP(n) ? t.sans.ip_addresses : t.sans.dns_names).push_back(n);
  t.not_before = Now().Add(-kHour);
  t.not_after = Now().Add(24 * kHour);
  t.key_usage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  t.ext_key_usage = std::move(ekus);
  out.cert = *CreateCertificate(t, out.key.Public(), parent.cert, parent.key);
  return out;
}

}  // namespace ferni::lib::crypto::testing
