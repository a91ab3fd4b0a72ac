// Reading certificate chains and private keys from PEM, as the certificate
// loaders share it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/tls/certified_key.h"

namespace ferni::fernitls {

// Certificate and key files are small; anything larger is refused.
inline constexpr size_t kMaxPEMFileSize = 16 << 20;

// Refuses a key whose first 40 bytes say "ENCRYPTED": "encrypted private
// keys are not supported; please decrypt the key first".
lib::Error checkKeyNotEncrypted(std::string_view key_pem);

// A chain and its key from one PEM text holding both, in any order: every
// "CERTIFICATE" block forms the chain, the first private key block (or an
// "EC PARAMETERS" block followed by an "EC PRIVATE KEY" one) is the key,
// later keys are passed over, and any other block fails.
lib::Result<std::shared_ptr<const lib::tls::CertifiedKey>> tlsCertFromCertAndKeyPEMBundle(std::string_view bundle);

}  // namespace ferni::fernitls
