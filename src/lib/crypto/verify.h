// Verifying a certificate chain to trusted roots.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/cert_pool.h"
#include "lib/crypto/certificate.h"
#include "lib/time/time.h"

namespace ferni::lib::crypto {

struct VerifyOptions {
  // The trust anchors; null means the system's trust store.
  const CertPool* roots = nullptr;
  // Certificates that may complete the chain (not trusted by themselves).
  std::span<const Certificate> intermediates;
  // When set, the leaf must be valid for this DNS name or IP address.
  std::string hostname;
  // The moment of validity; the zero time means now.
  Time current_time;
  // What the leaf must be good for: the first entry decides; empty means
  // server authentication, and kAny anywhere accepts any use.
  std::vector<ExtKeyUsage> key_usages;
};

// The chain from leaf to a trusted root, leaf first.
Result<std::vector<Certificate>> VerifyChain(const Certificate& leaf, const VerifyOptions& opts);

// Payload of verification failures: OpenSSL's X509_V_ERR code.
struct VerifyErrorPayload final : ErrorPayload {
  int code = 0;
  explicit VerifyErrorPayload(int c) : code(c) {}
};

}  // namespace ferni::lib::crypto
