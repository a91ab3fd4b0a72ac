// Finding the certificate for a handshake among the cached ones: the
// requested name, its wildcard forms or the local address, then a policy's
// default and fallback names, with a policy's own selection when it has one.
#pragma once

#include <span>
#include <string>

#include "lib/log/logger.h"
#include "lib/tls/client_hello.h"
#include "morvane/cache.h"
#include "morvane/certificates.h"

namespace ferni::fernitls {

class CustomCertSelectionPolicy;

struct CertLookupOptions {
  // Tried when the client sent no server name and nothing matches the
  // local address.
  std::string default_name;
  // Tried when nothing matched the names tried before.
  std::string fallback_name;
  // Chooses among the candidates; when a name has none, among every cached
  // certificate. Null: the default rule.
  const CustomCertSelectionPolicy* selection = nullptr;
};

// The first choice that the client supports and that is valid now; else the
// last supported one; else the first. choices must not be empty.
const morvane::Certificate& defaultCertificateSelector(const lib::tls::ClientHelloInfo& hello,
                                                       std::span<const morvane::Certificate> choices);

// The certificate to serve, or "no certificate available for '<name>'";
// logger is the handshake logger.
lib::Result<morvane::Certificate> lookupCertificate(const morvane::Cache& cache, const lib::tls::ClientHelloInfo& hello,
                                                    const CertLookupOptions& options, const lib::log::Logger& logger);

}  // namespace ferni::fernitls
