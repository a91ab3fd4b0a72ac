/*
 * Loads certificates from pairs of certificate and key files: Provision expands placeholders in
 * the configured strings in place, and LoadCertificates then reads the resulting paths, so it has
 * to run second.
 */
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "modules/fernitls/loaders.h"
#include "modules/fernitls/pem_bundle.h"

namespace ferni::fernitls {

FERNI_REGISTER_MODULE(FileLoader);

ModuleInfo FileLoader::FerniModule() const { return MakeModuleInfo<FileLoader>("tls.certificates.load_files"); }

Error FileLoader::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, pairs); }

void FileLoader::MarshalJSON(std::string& out) const {
  if (lib::Result<std::string> text = lib::json::Marshal(pairs)) out += *text;
}

Error FileLoader::Provision(Context& ctx) {
  const std::shared_ptr<Replacer> repl = loaderReplacer(ctx);
  for (CertKeyFilePair& pair : pairs) {
    pair.certificate = repl->ReplaceKnown(pair.certificate, "");
    pair.key = repl->ReplaceKnown(pair.key, "");
    pair.format = repl->ReplaceKnown(pair.format, "");
    for (std::string& tag : pair.tags) tag = repl->ReplaceKnown(tag, "");
  }
  return {};
}

// All or nothing: the first pair that fails ends the load, and the certificates built before it
// are discarded.
lib::Result<std::vector<Certificate>> FileLoader::LoadCertificates() {
  std::vector<Certificate> certs;
  certs.reserve(pairs.size());
  for (const CertKeyFilePair& pair : pairs) {
    lib::Result<std::string> cert_pem = lib::ReadFile(pair.certificate, kMaxPEMFileSize);
    if (!cert_pem) return cert_pem.error();
    lib::Result<std::string> key_pem = lib::ReadFile(pair.key, kMaxPEMFileSize);
    if (!key_pem) return key_pem.error();
    // An empty format means "pem". The check follows both reads, so an unreadable file is reported
    // ahead of a bad format.
    if (!pair.format.empty() && pair.format != "pem")
      return lib::Errorf("unrecognized certificate/key encoding format: %s", pair.format);
    // Runs before FromPEM so that its error, not a parsing failure, is returned for an encrypted
    // key.
    if (Error err = checkKeyNotEncrypted(*key_pem)) return err;
    lib::Result<std::shared_ptr<const lib::tls::CertifiedKey>> made = lib::tls::CertifiedKey::FromPEM(*cert_pem, *key_pem);
    if (!made) return made.error();
    certs.push_back(Certificate{std::move(*made), pair.tags});
  }
  return certs;
}

}  // namespace ferni::fernitls
