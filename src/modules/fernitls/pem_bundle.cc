#include "modules/fernitls/pem_bundle.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/crypto/pem.h"

namespace ferni::fernitls {

lib::Error checkKeyNotEncrypted(std::string_view key_pem) {
  if (lib::Contains(key_pem.substr(0, 40), "ENCRYPTED"))
    return lib::Error("encrypted private keys are not supported; please decrypt the key first");
  return {};
}

lib::Result<std::shared_ptr<const lib::tls::CertifiedKey>> tlsCertFromCertAndKeyPEMBundle(std::string_view bundle) {
  std::string cert_pem, key_pem;
  bool found_key = false;
  bool expect_ec_key = false;
  std::string_view rest = bundle;
  while (std::optional<lib::crypto::PemBlock> block = lib::crypto::PemDecode(rest, &rest)) {
    const std::string& type = block->type;
    if (expect_ec_key) {
      if (type != "EC PRIVATE KEY") return lib::Error("expected elliptic private key to immediately follow EC parameters");
      lib::crypto::AppendPem(key_pem, type, block->bytes);
      found_key = true;
      expect_ec_key = false;
    } else if (type == "CERTIFICATE") {
      lib::crypto::AppendPem(cert_pem, type, block->bytes);
    } else if (type == "PRIVATE KEY" || lib::HasSuffix(type, " PRIVATE KEY")) {
      if (found_key) continue;
      lib::crypto::AppendPem(key_pem, type, block->bytes);
      found_key = true;
    } else if (type == "EC PARAMETERS") {
      if (found_key) continue;
      lib::crypto::AppendPem(key_pem, type, block->bytes);
      expect_ec_key = true;
    } else {
      return lib::Errorf("unrecognized PEM block type: %s", type);
    }
  }
  if (expect_ec_key) return lib::Error("expected elliptic private key to immediately follow EC parameters");
  if (cert_pem.empty()) return lib::Error("failed to parse PEM data");
  if (key_pem.empty()) return lib::Error("no private key block found");
  if (lib::Error err = checkKeyNotEncrypted(key_pem)) return err;
  lib::Result<std::shared_ptr<const lib::tls::CertifiedKey>> pair = lib::tls::CertifiedKey::FromPEM(cert_pem, key_pem);
  if (!pair) return lib::Errorf("making X509 key pair: %v", pair.error());
  return pair;
}

}  // namespace ferni::fernitls
