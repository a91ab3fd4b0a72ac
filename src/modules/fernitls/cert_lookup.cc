/*
 * Picks the certificate for one handshake by trying names in turn and stopping at the first that
 * yields one. lookupCertificate sets the order of the names, Lookup::selectCert turns one name
 * into candidates from the cache, and either the policy's selection or defaultCertificateSelector
 * reduces them to one. A failure at one name just moves on to the next; an error comes back only
 * when the last has failed.
 */
#include "modules/fernitls/cert_lookup.h"

#include "lib/net/conn.h"
#include "lib/net/host_port.h"
#include "lib/time/clock.h"
#include "modules/fernitls/cert_selection.h"
#include "morvane/config.h"

namespace ferni::fernitls {

namespace log = lib::log;

namespace {

// The local IP of the connection, without port or IPv6 zone.
std::string localIPFromConn(const lib::net::Conn* conn) {
  // Without a connection the result is empty, which lookupCertificate takes as no address to try.
  // An address that does not split is kept whole, and the zone is cut either way:
  // "[fe80::1%eth0]:443" gives "fe80::1".
  if (!conn) return {};
  std::string host = conn->LocalAddr();
  if (lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(host)) host = std::move(hp->host);
  return host.substr(0, host.find('%'));
}

class Lookup {
 public:
  Lookup(const morvane::Cache& cache, const lib::tls::ClientHelloInfo& hello, const CertLookupOptions& options,
         const log::Logger& logger)
      : cache_(cache), hello_(hello), options_(options), logger_(logger) {}

  // One name against the cache.
  bool selectCert(std::string_view name, morvane::Certificate* out) const {
    // With a custom selection, a name that matches nothing opens the choice to the whole cache, so
    // the first name tried can already yield a certificate for another name. On false, out is left
    // as it was.
    std::vector<morvane::Certificate> choices = cache_.getAllMatchingCerts(name);
    if (choices.empty()) {
      if (!options_.selection) {
        logger_.Debug("no matching certificates and no custom selection logic", log::String("identifier", name));
        return false;
      }
      logger_.Debug("no matching certificate; will choose from all certificates", log::String("identifier", name));
      choices = cache_.getAllCerts();
      if (choices.empty()) return false;
    }
    logger_.Debug("choosing certificate", log::String("identifier", name),
                  log::Int("num_choices", static_cast<int64_t>(choices.size())));
    if (!options_.selection) {
      *out = defaultCertificateSelector(hello_, choices);
      return true;
    }
    lib::Result<morvane::Certificate> chosen = options_.selection->SelectCertificate(hello_, choices);
    if (!chosen) {
      logger_.Debug("custom certificate selection results", log::Err(chosen.error()), log::String("identifier", name));
      return false;
    }
    *out = std::move(*chosen);
    return true;
  }

 private:
  const morvane::Cache& cache_;
  const lib::tls::ClientHelloInfo& hello_;
  const CertLookupOptions& options_;
  const log::Logger& logger_;
};

}  // namespace

const morvane::Certificate& defaultCertificateSelector(const lib::tls::ClientHelloInfo& hello,
                                                       std::span<const morvane::Certificate> choices) {
  // A single choice is returned without asking whether the client supports it or whether it is in
  // date.
  if (choices.size() == 1) return choices.front();
  const lib::Time now = lib::Now();
  const morvane::Certificate* best = &choices.front();
  for (const morvane::Certificate& choice : choices) {
    // SupportsCertificate gives an error, true here, when the client cannot use the certificate.
    // best moves to each supported one, so with A unsupported and B and C supported but expired, C
    // is returned.
    if (hello.SupportsCertificate(*choice.tls)) continue;
    best = &choice;
    if (now.After(choice.Leaf().NotBefore()) && now.Before(choice.ExpiresAt())) return choice;
  }
  return *best;
}

lib::Result<morvane::Certificate> lookupCertificate(const morvane::Cache& cache, const lib::tls::ClientHelloInfo& hello,
                                                    const CertLookupOptions& options, const log::Logger& logger) {
  const Lookup lookup(cache, hello, options, logger);
  const std::string name = morvane::normalizedName(hello.server_name);
  morvane::Certificate cert;
  // A server name rules out the local address and default_name; fallback_name is tried in both
  // cases.
  if (!name.empty()) {
    for (const std::string& form : morvane::nameAndWildcards(name))
      if (lookup.selectCert(form, &cert)) return cert;
  } else {
    if (std::string ip = localIPFromConn(hello.conn); !ip.empty() && lookup.selectCert(ip, &cert)) return cert;
    if (!options.default_name.empty() && lookup.selectCert(options.default_name, &cert)) return cert;
  }
  if (!options.fallback_name.empty() && lookup.selectCert(options.fallback_name, &cert)) return cert;
  logger.Debug("no certificate matching TLS ClientHello", log::String("server_name", hello.server_name),
                         log::String("remote", hello.conn ? hello.conn->RemoteAddr() : std::string()),
                         log::String("identifier", name));
  return lib::Errorf("no certificate available for '%s'", name);
}

}  // namespace ferni::fernitls
