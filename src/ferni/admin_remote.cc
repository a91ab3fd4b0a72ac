/*
 * Runs the remote admin endpoint over TLS with required client certificates, and decides for each
 * request whether the client may make it. replaceRemoteAdminServer checks the configuration, takes
 * server certificates from the identity cache and client roots from the access list, starts
 * serveRemoteAdmin in the background and swaps the new server for the old. enforceAccessControls
 * then matches the keys in a connection's verified chains to the access entries and tests their
 * paths and methods. The identity must be set up first, because the endpoint needs its cache.
 */
#include "ferni/admin_remote.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ferni/admin.h"
#include "ferni/admin_identity.h"
#include "ferni/admin_server.h"
#include "ferni/listeners.h"
#include "ferni/network_address.h"
#include "ferni/process_runtime.h"
#include "lib/async/runtime.h"
#include "lib/async/timer.h"
#include "lib/base/base64.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/crypto/cert_pool.h"
#include "lib/http/errors.h"
#include "lib/http/server.h"
#include "lib/log/core.h"
#include "lib/log/field.h"
#include "lib/net/tcp_conn.h"
#include "lib/tls/server_config.h"
#include "lib/tls/tls_conn.h"

namespace ferni {

using lib::Errorf;
namespace crypto = lib::crypto;
namespace http = lib::http;
namespace log = lib::log;
namespace tls = lib::tls;
using lib::async::Task;

namespace {

// Writes every entry of the inner core at debug level: the HTTP server's
// own complaints (failed handshakes, bad clients) are noise on an endpoint
// open to the network.
class DebugLevelCore final : public log::Core {
 public:
  explicit DebugLevelCore(log::CorePtr inner) : inner_(std::move(inner)) {}
  // The level asked about is ignored: even an error entry is written only if the inner core
  // accepts debug entries.
  bool Enabled(log::Level) const override { return inner_->Enabled(log::Level::kDebug); }
  log::CorePtr With(std::span<const log::Field> fields) const override {
    // The derived core must be wrapped again, or loggers with added fields would write at their
    // original level.
    return std::make_shared<DebugLevelCore>(inner_->With(fields));
  }
  void Check(const log::Entry&, log::CheckedEntry& ce) const override {
    // Registers this core and not the inner one, so that the entry passes through Write below and
    // gets its level changed.
    if (inner_->Enabled(log::Level::kDebug)) ce.AddCore(this);
  }
  Error Write(const log::Entry& entry, std::span<const log::Field> fields) const override {
    log::Entry debug = entry;
    debug.level = log::Level::kDebug;
    log::CheckedEntry ce(debug);
    // The inner core is asked again with the lowered entry, so it chooses by the new level which
    // cores write it.
    inner_->Check(debug, ce);
    ce.Write(fields);
    return {};
  }
  Error Sync() const override { return inner_->Sync(); }

 private:
  log::CorePtr inner_;
};

// Serves the listener over TLS until the server shuts down.
Task<void> serveRemoteAdmin(std::shared_ptr<AdminServer> s, std::shared_ptr<const tls::ServerConfig> tls_config,
                            log::Logger logger) {
  // The coroutine holds its own reference to the server, so the server and its listener outlive
  // the Serve call whoever else lets go of them.
  Error err = co_await s->server->Serve(*s->listener, std::move(tls_config));
  // An error that arrives while the server is shutting down is part of a planned stop and is not
  // logged.
  if (lib::Is(err, http::ErrServerClosed()) || s->server->ShuttingDown()) co_return;
  logger.Error("admin remote server shutdown for unknown reason", log::Err(err));
}

// The pool of certificates that client certificates must chain to: every
// listed certificate, whose key also identifies its entry's clients. The
// permitted paths must be written in their clean form.
Result<std::shared_ptr<const crypto::CertPool>> clientCertPool(const RemoteAdmin& remote) {
  auto pool = std::make_shared<crypto::CertPool>();
  for (size_t i = 0; i < remote.access_control.size(); i++) {
    const AdminAccess& access = remote.access_control[i];
    for (size_t j = 0; j < access.public_keys.size(); j++) {
      Result<crypto::Certificate> cert = decodeBase64DERCert(access.public_keys[j]);
      if (!cert) return Errorf("access control %d public key %d: parsing base64 certificate DER: %v", i, j, cert.error());
      pool->Add(*cert);
    }
    for (size_t k = 0; k < access.permissions.size(); k++) {
      // A permission without a path list covers every path, so there is nothing to check.
      if (!access.permissions[k].paths) continue;
      for (const std::string& p : *access.permissions[k].paths) {
        // Both spellings mean every path in adminPathAllowed.
        if (p.empty() || p == "/") continue;
        const std::string clean = lib::CleanPath(p);
        if (p == clean) continue;
        // A single final slash is accepted because adminPathAllowed gives it a meaning. "/config/"
        // cleans to "/config" and passes, while "/config//" without its last character is still
        // "/config/" and is refused. The test for "/" keeps "//" from passing as a spelling of the
        // root.
        if (p.ends_with('/') && clean != "/" && std::string_view(p).substr(0, p.size() - 1) == clean) continue;
        return Errorf("access control %d permission %d: path %q is not canonical (did you mean %q?)", i, k, p, clean);
      }
    }
  }
  return std::shared_ptr<const crypto::CertPool>(std::move(pool));
}

// The listed certificates' keys of every entry, in order; the set-up
// checked that they decode.
std::vector<std::vector<crypto::PublicKey>> accessKeys(const RemoteAdmin& remote) {
  // Every entry gets a slot, even one without keys, so that an index into this list is also an
  // index into access_control.
  std::vector<std::vector<crypto::PublicKey>> keys(remote.access_control.size());
  for (size_t i = 0; i < remote.access_control.size(); i++) {
    for (const std::string& text : remote.access_control[i].public_keys)
      if (Result<crypto::Certificate> cert = decodeBase64DERCert(text)) keys[i].push_back(cert->PublicKey());
  }
  return keys;
}

// Whether one permission lets this request through; *method_refused is set
// when only its methods stood in the way.
bool permissionAllows(const AdminPermissions& perm, const http::Request& r, bool* method_refused) {
  // An absent list sets no limit, but a list that is present and empty matches nothing and refuses
  // every request. The same holds for methods below. Paths are tested first, so method_refused is
  // set only when the path was acceptable.
  if (perm.paths && std::none_of(perm.paths->begin(), perm.paths->end(), [&](const std::string& p) {
        return adminPathAllowed(r.url.path, p);
      }))
    return false;
  if (!perm.methods || std::find(perm.methods->begin(), perm.methods->end(), r.method) != perm.methods->end())
    return true;
  *method_refused = true;
  return false;
}

}  // namespace

Result<crypto::Certificate> decodeBase64DERCert(std::string_view text) {
  Result<std::string> der = lib::kBase64Std.Decode(text);
  if (!der) return der.error();
  return crypto::Certificate::ParseDER(*der);
}

// A permitted path covers itself and everything below it. "/config" allows "/config/apps" but not
// "/configs", where the character after the prefix is not a slash. With a final slash, "/config/"
// allows "/config/" and "/config/apps" but not the bare "/config".
bool adminPathAllowed(std::string_view request_path, std::string_view permitted_path) {
  const bool request_slash = request_path.ends_with('/');
  // Cleaning resolves ".." before the comparison, so "/config/../stop" is judged as "/stop". It
  // also drops the final slash, which is why that was noted first.
  const std::string request = lib::CleanPath(request_path);
  if (permitted_path.empty()) return true;
  const bool permitted_slash = permitted_path != "/" && permitted_path.ends_with('/');
  const std::string permitted = lib::CleanPath(permitted_path);
  if (permitted == "/") return true;
  if (request == permitted) return !permitted_slash || request_slash;
  return request.size() > permitted.size() && request.starts_with(permitted) && request[permitted.size()] == '/';
}

// An empty error means the request may go on. A client that matches no entry gets 401; a known
// client whose permissions do not fit gets 403.
Error enforceAccessControls(const RemoteAdmin& remote, http::Request& r) {
  bool key_matched = false;
  bool method_refused = false;
  if (r.tls && !r.tls->verified_chains.empty()) {
    const std::vector<std::vector<crypto::PublicKey>> keys = accessKeys(remote);
    for (const std::vector<crypto::Certificate>& chain : r.tls->verified_chains) {
      // Every certificate in the chain counts, not just the client's own, so a client whose
      // certificate was issued by a listed one matches that entry too.
      for (const crypto::Certificate& cert : chain) {
        const crypto::PublicKey client_key = cert.PublicKey();
        for (size_t i = 0; i < remote.access_control.size(); i++) {
          const bool matches = std::any_of(keys[i].begin(), keys[i].end(),
                                           [&](const crypto::PublicKey& k) { return k.Equal(client_key); });
          if (!matches) continue;
          const std::vector<AdminPermissions>& perms = remote.access_control[i].permissions;
          // An entry without permissions grants full access.
          if (perms.empty()) return {};
          for (const AdminPermissions& perm : perms)
            if (permissionAllows(perm, r, &method_refused)) return {};
          // A refusal here is not final: the search goes on, since one fitting permission in any
          // matching entry is enough.
          key_matched = true;
        }
      }
    }
  }
  if (!key_matched) return MakeAPIError(401, Error(), "client identity not authorized");
  // If GET alone is permitted on "/config/", a POST there gets this message, and a request for
  // "/stop" gets the one below.
  if (method_refused) return MakeAPIError(403, Error(), "not authorized to use this method");
  return MakeAPIError(403, Error(), "not authorized to access this path");
}

Error replaceRemoteAdminServer(Config& cfg, Context& ctx) {
  const log::Logger logger = log::Log().Named("admin.remote");
  // Whichever way this ends, the previous server is stopped, and only a
  // server that started takes its place.
  std::shared_ptr<AdminServer> started;
  // The destructor runs at every return below. It reads started by reference, so started must be
  // declared before this guard in order to outlive it.
  struct Replace {
    std::shared_ptr<AdminServer>& started;
    ~Replace() {
      if (std::shared_ptr<AdminServer> old = exchangeRemoteAdminServer(started))
        stopAdminServerInBackground(std::move(old), "stopping current secure admin endpoint");
    }
  } replace{started};

  // Having no remote endpoint configured counts as success, and the guard still stops a server
  // that was running.
  if (!cfg.admin || !cfg.admin->remote) return {};
  const RemoteAdmin& remote = *cfg.admin->remote;

  Result<NetworkAddress> addr = parseAdminListenAddr(remote.listen, kDefaultRemoteAdminListen);
  if (!addr) return addr.error();
  Result<std::shared_ptr<AdminServerHandler>> handler = newAdminHandler(*cfg.admin, *addr, true, ctx);
  if (!handler) return handler.error();
  // The access list is checked before a server is made, so a bad certificate or path is reported
  // without starting one.
  Result<std::shared_ptr<const crypto::CertPool>> client_cas = clientCertPool(remote);
  if (!client_cas) return client_cas.error();

  // morvaneConfig would also fail without a cache, but this message tells the operator what to
  // configure.
  if (!identityCache())
    return Error("cannot enable remote admin without a certificate cache; configure identity management to "
                 "initialize a certificate cache");
  const IdentityConfig* identity = cfg.admin->identity ? &*cfg.admin->identity : nullptr;
  // Passing false binds to the cache that manageIdentity made instead of replacing it.
  Result<std::shared_ptr<morvane::Config>> identity_cfg = morvaneConfig(identity, logger, false);
  if (!identity_cfg) return identity_cfg.error();

  tls::ServerSettings settings;
  // The lambda owns a reference to the configuration, and it is asked for a certificate per
  // handshake, so the choice is not fixed at start-up.
  settings.get_certificate = [mcfg = *identity_cfg](const tls::ClientHelloInfo& hello) {
    return mcfg->GetCertificate(hello);
  };
  // A client without a certificate that chains to the pool fails the handshake, before
  // enforceAccessControls sees a request.
  settings.client_auth = tls::ClientAuthType::kRequireAndVerifyClientCert;
  settings.client_cas = std::move(*client_cas);
  Result<std::shared_ptr<tls::ServerConfig>> tls_config = tls::ServerConfig::New(std::move(settings));
  if (!tls_config) return tls_config.error();

  // Only the HTTP server gets the lowered core; the endpoint's own start and failure messages keep
  // their levels.
  const log::Logger server_log(std::make_shared<DebugLevelCore>(logger.core()), logger.options());

  Result<std::shared_ptr<AdminServer>> made =
      newAdminServer(*addr, ctx.ctx(), *handler, server_log.Named("admin.remote"));
  if (!made) return made.error();
  std::shared_ptr<AdminServer> s = *made;
  ProcessRuntime().Spawn(serveRemoteAdmin(s, *tls_config, logger));
  // Set only once the server has been handed to the runtime: from here on the guard installs it,
  // while every earlier return leaves no remote server in place.
  started = s;

  logger.Info("secure admin remote control endpoint started", log::String("address", s->address));
  return {};
}

}  // namespace ferni
