/*
 * Turns a policy's client authentication options into TLS server settings. The calls go in a fixed
 * order: provision gathers the authorities into trust_pool_, ConfigureTLSConfig derives the mode
 * and installs the pool and a verification callback, and loadVerifiers then adds the configured
 * modules. The callback and loadVerifiers share one list through verifiers_, which is how modules
 * loaded last still take part. Authorities from files become the same base64 DER text as inline
 * ones, so one loop parses both.
 */
#include "modules/fernitls/client_auth.h"

#include "lib/base/base64.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/crypto/pem.h"
#include "lib/log/logger.h"
#include "modules/fernitls/pem_bundle.h"

namespace ferni::fernitls {

namespace {

bool isSet(const lib::json::RawJSON& raw) { return !raw.empty() && raw.text() != "null"; }

lib::Result<lib::tls::ClientAuthType> clientAuthType(std::string_view mode, bool has_authorities) {
  // Only an empty mode is derived; a given one stands, so "require" takes any certificate even
  // when authorities are configured.
  if (mode.empty()) mode = has_authorities ? "require_and_verify" : "require";
  if (mode == "request") return lib::tls::ClientAuthType::kRequestClientCert;
  if (mode == "require") return lib::tls::ClientAuthType::kRequireAnyClientCert;
  if (mode == "verify_if_given") return lib::tls::ClientAuthType::kVerifyClientCertIfGiven;
  if (mode == "require_and_verify") return lib::tls::ClientAuthType::kRequireAndVerifyClientCert;
  return lib::Errorf("client auth mode not recognized: %s", mode);
}

}  // namespace

lib::Error LeafCertClientAuth::VerifyClientCertificate(
    std::span<const lib::crypto::Certificate> presented, std::span<const std::vector<lib::crypto::Certificate>>) const {
  if (presented.empty()) return lib::Error("no client certificate provided");
  // Just the leaf, the first presented, is compared. The verified chains are ignored, and an empty
  // trusted list rejects every client.
  for (const lib::crypto::Certificate& trusted : trusted_leaf_certs)
    if (presented.front().Equal(trusted)) return {};
  return lib::Error("client leaf certificate failed validation");
}

bool ClientAuthentication::Active() const {
  // Looks at the raw options as well as what is built from them, so the answer is the same before
  // and after provision and loadVerifiers.
  return !trusted_ca_certs.empty() || !trusted_ca_certs_pem_files.empty() || !trusted_leaf_certs.empty() ||
         !verifiers_raw.empty() || !verifiers_->empty() || !mode.empty() || isSet(ca_raw) || trust_pool_;
}

Error ClientAuthentication::provision(Context&) {
  if (isSet(ca_raw) && (!trusted_ca_certs.empty() || !trusted_ca_certs_pem_files.empty()))
    return Error("conflicting config for client authentication trust CA");
  if (isSet(ca_raw))
    return Error("trust pool sources ('ca') are not available in this build yet; "
                 "give the authorities in trusted_ca_certs or trusted_ca_certs_pem_files");
  // The files' certificates go after the inline ones, so the index in the error below counts over
  // both: with two inline, the first from a file is index 2. A second call would append them
  // again.
  for (const std::string& path : trusted_ca_certs_pem_files) {
    lib::Result<std::vector<std::string>> ders = convertPEMFilesToDER(path);
    if (!ders) return ders.error();
    trusted_ca_certs.insert(trusted_ca_certs.end(), ders->begin(), ders->end());
  }
  if (!trusted_ca_certs.empty()) {
    auto pool = std::make_shared<lib::crypto::CertPool>();
    for (size_t i = 0; i < trusted_ca_certs.size(); i++) {
      lib::Result<lib::crypto::Certificate> cert = decodeBase64DERCert(trusted_ca_certs[i]);
      if (!cert) return lib::Errorf("parsing certificate at index %d: %v", i, cert.error());
      pool->Add(*cert);
    }
    trust_pool_ = std::move(pool);
  }
  return {};
}

Error ClientAuthentication::ConfigureTLSConfig(lib::tls::ServerSettings& settings) {
  if (!Active()) {
    settings.client_auth = lib::tls::ClientAuthType::kNoClientCert;
    return {};
  }
  // Trusted leaves count as authorities here, verifiers do not: with verifiers alone and no mode,
  // the mode becomes "require", which leaves the judgement to them.
  const bool has_authorities = !trusted_ca_certs.empty() || !trusted_ca_certs_pem_files.empty() ||
                               !trusted_leaf_certs.empty() || isSet(ca_raw) || trust_pool_;
  lib::Result<lib::tls::ClientAuthType> auth = clientAuthType(mode, has_authorities);
  if (!auth) return auth.error();
  settings.client_auth = *auth;
  // The pool exists only after provision; without that call, a verifying mode would turn to the
  // system's authorities even with trusted_ca_certs given.
  if (trust_pool_) {
    settings.client_cas = trust_pool_;
  } else if (*auth == lib::tls::ClientAuthType::kVerifyClientCertIfGiven ||
             *auth == lib::tls::ClientAuthType::kRequireAndVerifyClientCert) {
    // Verifying without authorities of its own: the system's.
    lib::Result<std::shared_ptr<const lib::crypto::CertPool>> system = lib::crypto::CertPool::System();
    if (!system) return lib::Errorf("loading the system's trusted authorities: %v", system.error());
    settings.client_cas = std::move(*system);
  }

  if (!trusted_leaf_certs.empty()) {
    lib::log::Log().Named("tls.connection_policy")
        .Warn("trusted_leaf_certs is deprecated; use leaf verifier module instead");
    auto leaf = std::make_shared<LeafCertClientAuth>();
    for (const std::string& text : trusted_leaf_certs) {
      lib::Result<lib::crypto::Certificate> cert = decodeBase64DERCert(text);
      if (!cert) return lib::Errorf("parsing certificate: %v", cert.error());
      leaf->trusted_leaf_certs.push_back(std::move(*cert));
    }
    // Put at the front, so the leaf comparison runs ahead of the modules.
    verifiers_->insert(verifiers_->begin(), std::move(leaf));
  }

  // Captures the list, not this, so verifiers added later are seen and the callback does not
  // depend on this object's life. The list must therefore be filled in place, not replaced. The
  // first error rejects the connection.
  settings.verify_peer_certificate = [verifiers = verifiers_](
                                         std::span<const lib::crypto::Certificate> presented,
                                         std::span<const std::vector<lib::crypto::Certificate>> chains) -> lib::Error {
    // Without a certificate the mode alone decides.
    if (presented.empty()) return {};
    for (const std::shared_ptr<const ClientCertificateVerifier>& v : *verifiers)
      if (lib::Error err = v->VerifyClientCertificate(presented, chains)) return err;
    return {};
  };
  return {};
}

Error ClientAuthentication::loadVerifiers(Context& ctx) {
  if (verifiers_raw.empty()) return {};
  lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &ClientAuthentication::verifiers_raw);
  if (!loaded) return loaded.error();
  for (const std::shared_ptr<Module>& m : loaded->list) {
    auto verifier = std::dynamic_pointer_cast<const ClientCertificateVerifier>(m);
    if (!verifier) return lib::Errorf("module %s is not a client certificate verifier", GetModuleID(m.get()));
    // Goes into the list the callback already holds and reads without a lock, so this has to be
    // over before the first handshake.
    verifiers_->push_back(std::move(verifier));
  }
  return {};
}

lib::Result<std::vector<std::string>> convertPEMFilesToDER(const std::string& path) {
  lib::Result<std::string> text = lib::ReadFile(path, kMaxPEMFileSize);
  if (!text) return text.error();
  std::vector<std::string> ders;
  std::string_view rest = *text;
  // Each turn moves rest past one block, until none is found. One block of another type fails the
  // whole file, so a certificate followed by its private key is refused rather than read in part.
  while (std::optional<lib::crypto::PemBlock> block = lib::crypto::PemDecode(rest, &rest)) {
    if (block->type != "CERTIFICATE") return lib::Errorf("no CERTIFICATE pem block found in %s", path);
    ders.push_back(lib::kBase64Std.Encode(block->bytes));
  }
  if (ders.empty()) return lib::Errorf("no CERTIFICATE pem block found in %s", path);
  return ders;
}

lib::Result<lib::crypto::Certificate> decodeBase64DERCert(std::string_view text) {
  lib::Result<std::string> der = lib::kBase64Std.Decode(text);
  if (!der) return der.error();
  return lib::crypto::Certificate::ParseDER(*der);
}

}  // namespace ferni::fernitls
