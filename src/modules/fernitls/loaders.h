// Certificate loader modules: certificates and keys from files, from PEM
// text in the configuration, and from PEM bundles in directory trees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "lib/json/record.h"
#include "modules/fernitls/certificates.h"

namespace ferni::fernitls {

struct CertKeyFilePair {
  std::string certificate;  // path of the PEM chain
  std::string key;          // path of the PEM private key
  std::string format;       // only "pem" (or empty)
  std::vector<std::string> tags;
};
FERNI_JSON_FIELDS(CertKeyFilePair, (certificate, "certificate"), (key, "key"), (format, "format", omitempty),
                  (tags, "tags", omitempty));

struct CertKeyPEMPair {
  std::string certificate;  // PEM text of the chain
  std::string key;          // PEM text of the private key
  std::vector<std::string> tags;
};
FERNI_JSON_FIELDS(CertKeyPEMPair, (certificate, "certificate"), (key, "key"), (tags, "tags", omitempty));

// "tls.certificates.load_files": a list of file pairs.
class FileLoader final : public Module, public Provisioner, public CertificateLoader {
 public:
  std::vector<CertKeyFilePair> pairs;

  ModuleInfo FerniModule() const override;
  // Replaces the placeholders it knows in paths, formats and tags.
  Error Provision(Context& ctx) override;
  lib::Result<std::vector<Certificate>> LoadCertificates() override;

  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
};

// "tls.certificates.load_pem": a list of PEM pairs.
class PEMLoader final : public Module, public Provisioner, public CertificateLoader {
 public:
  std::vector<CertKeyPEMPair> pairs;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  lib::Result<std::vector<Certificate>> LoadCertificates() override;

  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
};

// "tls.certificates.load_folders": a list of directories, each searched
// recursively for ".pem" bundles (chain and key in one file). Files are read
// only from inside the directory: a link that leads out of it fails.
class FolderLoader final : public Module, public Provisioner, public CertificateLoader {
 public:
  std::vector<std::string> folders;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  lib::Result<std::vector<Certificate>> LoadCertificates() override;

  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
};

// The replacer a loader's Provision uses: the one the context carries, else
// one with the global placeholders.
inline std::shared_ptr<Replacer> loaderReplacer(const Context& ctx) {
  const std::shared_ptr<Replacer>* carried = ctx.ctx().Value(kReplacerCtxKey);
  return carried && *carried ? *carried : NewReplacer();
}

}  // namespace ferni::fernitls
