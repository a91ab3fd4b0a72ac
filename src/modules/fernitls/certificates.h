// Certificates that operators supply, and the modules that load them
// (namespace "tls.certificates").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/tls/certified_key.h"

namespace ferni::fernitls {

struct Certificate {
  std::shared_ptr<const lib::tls::CertifiedKey> certificate;
  // Labels a connection policy can select the certificate by.
  std::vector<std::string> Tags;
};

class CertificateLoader {
 public:
  virtual ~CertificateLoader() = default;
  // Every certificate in the configured order, or the first failure.
  virtual lib::Result<std::vector<Certificate>> LoadCertificates() = 0;
};

}  // namespace ferni::fernitls
