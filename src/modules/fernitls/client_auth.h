// Client certificates on the server side of TLS: whether they are asked
// for and required, the authorities they must chain to, and further checks
// of what a client presents.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "lib/crypto/cert_pool.h"
#include "lib/crypto/certificate.h"
#include "lib/json/record.h"
#include "lib/tls/server_config.h"

namespace ferni::fernitls {

// Modules of the namespace "tls.client_auth.verifier".
class ClientCertificateVerifier {
 public:
  virtual ~ClientCertificateVerifier() = default;
  // The certificates as presented (leaf first) and the chains the TLS stack
  // verified (empty when it did not); an error rejects the connection.
  virtual lib::Error VerifyClientCertificate(
      std::span<const lib::crypto::Certificate> presented,
      std::span<const std::vector<lib::crypto::Certificate>> verified_chains) const = 0;
};

// Accepts only a client leaf that is byte for byte one of the trusted ones.
class LeafCertClientAuth final : public ClientCertificateVerifier {
 public:
  std::vector<lib::crypto::Certificate> trusted_leaf_certs;

  lib::Error VerifyClientCertificate(
      std::span<const lib::crypto::Certificate> presented,
      std::span<const std::vector<lib::crypto::Certificate>> verified_chains) const override;
};

class ClientAuthentication {
 public:
  lib::json::RawJSON ca_raw;  // "ca": a trust pool source named by "provider"
  // Base64 DER certificates (deprecated forms, still read).
  std::vector<std::string> trusted_ca_certs;
  std::vector<std::string> trusted_ca_certs_pem_files;
  std::vector<std::string> trusted_leaf_certs;
  std::vector<lib::json::RawJSON> verifiers_raw;  // "verifiers", each named by "verifier"
  // "request", "require", "verify_if_given" or "require_and_verify"; empty:
  // require_and_verify when authorities are given, else require.
  std::string mode;

  // Whether client certificates are asked for at all.
  bool Active() const;

  // Builds the trust pool: the certificates of the PEM files join the
  // inline ones.
  Error provision(Context& ctx);
  // Sets the client certificate policy, the authorities and the checks run
  // on what a client presents.
  Error ConfigureTLSConfig(lib::tls::ServerSettings& settings);
  // Loads the modules of "verifiers" and runs them after those that
  // ConfigureTLSConfig installed.
  Error loadVerifiers(Context& ctx);

  const std::shared_ptr<const lib::crypto::CertPool>& trustPool() const { return trust_pool_; }

 private:
  using VerifierList = std::vector<std::shared_ptr<const ClientCertificateVerifier>>;

  std::shared_ptr<const lib::crypto::CertPool> trust_pool_;
  // Shared with the configuration's verification callback; complete before
  // the first handshake, read-only afterwards.
  std::shared_ptr<VerifierList> verifiers_ = std::make_shared<VerifierList>();
};
FERNI_JSON_FIELDS(ClientAuthentication, (ca_raw, "ca", omitempty, module("tls.ca_pool.source", "provider")),
                  (trusted_ca_certs, "trusted_ca_certs", omitempty),
                  (trusted_ca_certs_pem_files, "trusted_ca_certs_pem_files", omitempty),
                  (trusted_leaf_certs, "trusted_leaf_certs", omitempty),
                  (verifiers_raw, "verifiers", omitempty, module("tls.client_auth.verifier", "verifier")),
                  (mode, "mode", omitempty));

// The base64 DER of every certificate of a PEM file; any other block fails
// with "no CERTIFICATE pem block found in <path>", as does a file without
// blocks.
lib::Result<std::vector<std::string>> convertPEMFilesToDER(const std::string& path);
lib::Result<lib::crypto::Certificate> decodeBase64DERCert(std::string_view text);

}  // namespace ferni::fernitls
