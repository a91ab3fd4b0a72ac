#include "lib/base/format.h"
#include "modules/fernitls/loaders.h"

namespace ferni::fernitls {

FERNI_REGISTER_MODULE(PEMLoader);

ModuleInfo PEMLoader::FerniModule() const { return MakeModuleInfo<PEMLoader>("tls.certificates.load_pem"); }

Error PEMLoader::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, pairs); }

void PEMLoader::MarshalJSON(std::string& out) const {
  if (lib::Result<std::string> text = lib::json::Marshal(pairs)) out += *text;
}

Error PEMLoader::Provision(Context& ctx) {
  const std::shared_ptr<Replacer> repl = loaderReplacer(ctx);
  for (CertKeyPEMPair& pair : pairs) {
    pair.certificate = repl->ReplaceKnown(pair.certificate, "");
    pair.key = repl->ReplaceKnown(pair.key, "");
    for (std::string& tag : pair.tags) tag = repl->ReplaceKnown(tag, "");
  }
  return {};
}

lib::Result<std::vector<Certificate>> PEMLoader::LoadCertificates() {
  std::vector<Certificate> certs;
  certs.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); i++) {
    lib::Result<std::shared_ptr<const lib::tls::CertifiedKey>> made =
        lib::tls::CertifiedKey::FromPEM(pairs[i].certificate, pairs[i].key);
    if (!made) return lib::Errorf("PEM pair %d: %v", i, made.error());
    certs.push_back(Certificate{std::move(*made), pairs[i].tags});
  }
  return certs;
}

}  // namespace ferni::fernitls
