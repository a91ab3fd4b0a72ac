// Connection policies: how the server side of a TLS handshake is run for
// the clients each one matches (certificate, versions, suites, curves,
// ALPN, client certificates), and the server TLS configuration that picks
// the first matching policy for every handshake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "lib/json/record.h"
#include "lib/tls/server_config.h"
#include "modules/fernitls/cert_selection.h"
#include "modules/fernitls/client_auth.h"
#include "modules/fernitls/handshake.h"

namespace ferni::fernitls {

class ConnectionPolicy {
 public:
  lib::json::RawJSONMap match_raw;  // "match": handshake matchers by name; all must match
  std::optional<CustomCertSelectionPolicy> certificate_selection;
  std::vector<std::string> cipher_suites;
  std::vector<std::string> curves;
  // Absent: "h2", "http/1.1". Present but empty: no ALPN at all.
  std::optional<std::vector<std::string>> alpn;
  std::string protocol_min;  // "tls1.2" (the default) or "tls1.3"
  std::string protocol_max;  // "tls1.3" (the default) or "tls1.2"
  // Refuse every handshake this policy matches.
  bool drop = false;
  std::optional<ClientAuthentication> client_authentication;
  // Names certificates are looked up by when the client sends none, and
  // when nothing matches the client's.
  std::string default_sni;
  std::string fallback_sni;
  // A file that every handshake's session secrets are appended to.
  std::string insecure_secrets_log;
  lib::json::RawJSON handshake_context_raw;  // "handshake_context", named by "module"

  // ---- set up by provisioning ----
  std::vector<std::shared_ptr<const ConnectionMatcher>> matchers;
  std::shared_ptr<const HandshakeContext> handshake_context;
  // The configuration handshakes under this policy run with.
  std::shared_ptr<const lib::tls::ServerConfig> tls_config;

  ConnectionPolicy();
  ~ConnectionPolicy();

  // Builds tls_config from the settings.
  Error buildStandardTLSConfig(Context& ctx);
  // Takes the first occurrence of protocol out of alpn and out of the built
  // configuration (for a server that does not speak it). Only before the
  // policies' TLSConfig is made.
  Error removeALPN(std::string_view protocol);
  // True when nothing but match, drop and handshake_context is set.
  bool SettingsEmpty() const;
  // Whether every matcher matches (a policy without matchers matches all).
  bool Matches(const lib::tls::ClientHelloInfo& hello) const;

  // What a handshake's certificate lookup reads; shared with the
  // configuration's certificate callback.
  struct CertSource;

 private:
  friend class ConnectionPolicies;
  std::shared_ptr<CertSource> cert_source_;
};
FERNI_JSON_FIELDS(ConnectionPolicy, (match_raw, "match", omitempty, module("tls.handshake_match")),
                  (certificate_selection, "certificate_selection", omitempty),
                  (cipher_suites, "cipher_suites", omitempty), (curves, "curves", omitempty),
                  (alpn, "alpn", omitempty), (protocol_min, "protocol_min", omitempty),
                  (protocol_max, "protocol_max", omitempty), (drop, "drop", omitempty),
                  (client_authentication, "client_authentication", omitempty),
                  (default_sni, "default_sni", omitempty), (fallback_sni, "fallback_sni", omitempty),
                  (insecure_secrets_log, "insecure_secrets_log", omitempty),
                  (handshake_context_raw, "handshake_context", omitempty, module("tls.context", "module")));

// The ordered list of a server's policies: tried in this order.
class ConnectionPolicies : public std::vector<std::shared_ptr<ConnectionPolicy>> {
 public:
  using vector::vector;

  // Loads every policy's modules and builds its configuration; the first
  // error, naming the policy by its index.
  Error Provision(Context& ctx);
  // The configuration a server is given: for every handshake it picks the
  // first policy whose matchers all match the ClientHello and runs the
  // handshake with that policy's configuration; a matching policy with
  // drop set, or no matching policy, fails the handshake.
  std::shared_ptr<const lib::tls::ServerConfig> TLSConfig(Context& ctx) const;

  // The JSON form is the list of policies.
  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return empty(); }
};

}  // namespace ferni::fernitls
