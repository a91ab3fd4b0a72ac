// TLS settings for the tool servers (e2e, benchmarks) from PEM files.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/tls/server_config.h"

namespace ferni::lib::http::tools {

// A server configuration with one certificate from PEM files, offering h2
// and http/1.1.
inline Result<std::shared_ptr<const tls::ServerConfig>> LoadTlsConfig(const std::string& cert_path,
                                                                      const std::string& key_path) {
  auto read = [](const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  };
  auto key = tls::CertifiedKey::FromPEM(read(cert_path), read(key_path));
  if (!key.ok()) return key.error();
  tls::ServerSettings settings;
  settings.certificates.push_back(*key);
  settings.alpn_protocols = {"h2", "http/1.1"};
  auto config = tls::ServerConfig::New(std::move(settings));
  if (!config.ok()) return config.error();
  return std::shared_ptr<const tls::ServerConfig>(*config);
}

}  // namespace ferni::lib::http::tools
