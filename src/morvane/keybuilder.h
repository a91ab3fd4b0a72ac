// The layout of the keys this library writes, and Safe, which turns names
// into key parts that cannot leave their folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ferni::morvane {

// Pure functions only; use the shared StorageKeys value.
struct KeyBuilder {
  // "certificates/<issuer>": all certificates of one issuer.
  std::string CertsPrefix(std::string_view issuer_key) const;
  // "certificates/<issuer>/<name>": the folder of one certificate.
  std::string CertsSitePrefix(std::string_view issuer_key, std::string_view name) const;
  // The PEM chain, PEM private key and metadata record in that folder.
  std::string SiteCert(std::string_view issuer_key, std::string_view name) const;
  std::string SitePrivateKey(std::string_view issuer_key, std::string_view name) const;
  std::string SiteMeta(std::string_view issuer_key, std::string_view name) const;
  // The stored OCSP response of a certificate with these names (the first
  // one counts) and this PEM bundle.
  std::string OCSPStaple(std::span<const std::string> names, std::string_view pem_bundle) const;

  // The text made safe as one key part: lower case, trimmed, a few
  // characters spelled out ("*" -> "wildcard_", "+" -> "_plus_", " " -> "_",
  // ":" -> "-"), everything but ASCII letters, digits and "_@.-" dropped, and
  // ".." removed. Never contains "/" and is never "." or "..".
  static std::string Safe(std::string_view text);
};

inline constexpr KeyBuilder StorageKeys{};

// The 32-bit FNV-1a hash of data in lower-case hex without leading zeros.
std::string fastHash(std::string_view data);

}  // namespace ferni::morvane
