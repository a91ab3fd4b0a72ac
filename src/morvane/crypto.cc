/*
 * Converts private keys, certificate chains and metadata between their in-memory form and the text
 * kept in storage, and derives the names and hashes they are filed under. Private keys and
 * metadata have an encoder and a matching decoder; chains are only read here. The functions share
 * no state, and malformed input comes back as an error.
 */
#include "morvane/crypto.h"

#include <algorithm>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/key_encoding.h"
#include "lib/crypto/pem.h"
#include "lib/json/record.h"

namespace ferni::morvane {

namespace crypto = lib::crypto;
using lib::Errorf;

Result<std::string> PEMEncodePrivateKey(const crypto::PrivateKey& key) {
  // Starts as the error for a null or unknown key; a supported algorithm overwrites it, and the
  // check after the switch catches the rest.
  Result<std::string> der = Error("unsupported key type: " + (key ? key.AlgorithmName() : std::string("<nil>")));
  std::string_view type;
  switch (key ? key.Algorithm() : crypto::KeyAlgorithm::kUnknown) {
    case crypto::KeyAlgorithm::kECDSA:
      der = crypto::MarshalSEC1PrivateKey(key);
      type = "EC PRIVATE KEY";
      break;
    case crypto::KeyAlgorithm::kRSA:
      der = crypto::MarshalPKCS1PrivateKey(key);
      type = "RSA PRIVATE KEY";
      break;
    case crypto::KeyAlgorithm::kEd25519:
      der = crypto::MarshalPKCS8PrivateKey(key);
      type = "ED25519 PRIVATE KEY";
      break;
    case crypto::KeyAlgorithm::kUnknown:
      break;
  }
  if (!der) return der.error();
  return crypto::PemEncode(type, *der);
}

Result<crypto::PrivateKey> PEMDecodePrivateKey(std::string_view pem) {
  std::string_view rest;
  std::optional<crypto::PemBlock> block = crypto::PemDecode(pem, &rest);
  if (!block) return Error("failed to decode PEM block containing private key");
  if (block->type != "PRIVATE KEY" && !block->type.ends_with(" PRIVATE KEY"))
    return Errorf("unknown PEM header %q", block->type);
  // The label does not choose the format: an "ED25519 PRIVATE KEY" block from PEMEncodePrivateKey
  // holds PKCS #8, which the second parser reads. A parser that fails just leaves the bytes to the
  // next.
  if (Result<crypto::PrivateKey> rsa = crypto::ParsePKCS1PrivateKey(block->bytes)) return rsa;
  if (Result<crypto::PrivateKey> any = crypto::ParsePKCS8PrivateKey(block->bytes)) {
    if (any->Algorithm() == crypto::KeyAlgorithm::kUnknown)
      return Errorf("found unknown private key type in PKCS#8 wrapping: %s", any->AlgorithmName());
    return any;
  }
  if (Result<crypto::PrivateKey> ec = crypto::ParseSEC1PrivateKey(block->bytes)) return ec;
  return Error("unknown private key type");
}

Result<std::vector<crypto::Certificate>> parseCertsFromPEMBundle(std::string_view pem) {
  Result<std::vector<crypto::Certificate>> certs = crypto::ParseCertificatesPEM(pem);
  // Thanks to this, callers may take front() of a successful result without a check.
  if (certs && certs->empty()) return Error("no certificates found in bundle");
  return certs;
}

std::string hashCertificateChain(std::span<const crypto::Certificate> chain) {
  std::string der;
  // The same leaf with a different intermediate, or the same certificates in another order, gives
  // another hash.
  for (const crypto::Certificate& cert : chain) der += cert.DER();
  const crypto::SHA256Digest digest = crypto::SHA256(der);
  return lib::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::vector<std::string> namesFromCSR(const crypto::CertificateRequest& csr) {
  std::vector<std::string> names;
  if (std::string cn = csr.Subject().common_name; !cn.empty()) names.push_back(std::move(cn));
  crypto::SubjectAltNames sans = csr.SANs();
  // Duplicates stay: a common name repeated among the DNS names appears twice.
  for (auto* group : {&sans.dns_names, &sans.email_addresses, &sans.ip_addresses, &sans.uris})
    names.insert(names.end(), group->begin(), group->end());
  return names;
}

Result<crypto::PrivateKey> StandardKeyGenerator::GenerateKey() const {
  if (KeyType.empty()) return crypto::GenerateKey(crypto::KeyType::kP256);
  Result<crypto::KeyType> type = crypto::ParseKeyType(KeyType);
  if (!type) return Errorf("unrecognized or unsupported key type: %s", KeyType);
  return crypto::GenerateKey(*type);
}

std::string CertificateResource::NamesKey() {
  // Sorting makes the key independent of the order of names: {b.test, a.test} and {a.test, b.test}
  // both give "a.test,b.test".
  std::sort(SANs.begin(), SANs.end());
  std::string key = lib::Join(SANs, ",");
  constexpr size_t kMax = 1024;
  constexpr std::string_view kTrunc = "_trunc";
  if (key.size() > kMax) {
    // Room is left for the suffix: a 1500-byte key keeps 1018 bytes and gains the 6 of "_trunc",
    // 1024 in all. One of exactly 1024 bytes stays whole.
    key.resize(kMax - kTrunc.size());
    key += kTrunc;
  }
  return key;
}

namespace {
struct CertResourceMeta {
  std::vector<std::string> sans;
  lib::json::RawJSON issuer_data;
};
FERNI_JSON_FIELDS(CertResourceMeta, (sans, "sans", omitempty), (issuer_data, "issuer_data", omitempty));
}  // namespace

Result<std::string> encodeCertResourceMeta(const CertificateResource& res) {
  CertResourceMeta meta{res.SANs, lib::json::RawJSON(res.IssuerData)};
  return lib::json::MarshalIndent(meta, "", "\t");
}

Error decodeCertResourceMeta(std::string_view json, CertificateResource& res) {
  CertResourceMeta meta;
  // A record that fails to parse leaves res as it was; otherwise both fields are replaced, even if
  // the record lacks them.
  if (Error err = lib::json::Unmarshal(json, meta)) return err;
  res.SANs = std::move(meta.sans);
  res.IssuerData = meta.issuer_data.text();
  return {};
}

Result<std::string> asciiName(std::string_view name) {
  // The byte must be unsigned: where plain char is signed, bytes from 0x80 up would be negative
  // and slip past the test. An "é" in UTF-8 starts with 0xC3 and is refused.
  for (unsigned char c : name)
    if (c >= 0x80) return Error("idna: names outside ASCII are not supported");
  return std::string(name);
}

}  // namespace ferni::morvane
