// The server TLS configuration of a list of connection policies: each
// handshake runs under the first policy that matches its ClientHello.
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/panic.h"
#include "lib/base/strings.h"
#include "modules/fernitls/connpolicy.h"
#include "modules/fernitls/match_sni.h"
#include "modules/fernitls/server_name.h"

namespace ferni::fernitls {

namespace {

// Past this many policies, handshakes look their server name up in an
// index instead of asking every policy.
constexpr size_t kMaxPoliciesWithoutIndex = 30;

struct PolicySelection {
  std::vector<std::shared_ptr<const ConnectionPolicy>> policies;
  // Server name (as the sni matchers list it) to the policies naming it,
  // in list order.
  std::unordered_map<std::string, std::vector<size_t>> sni_index;
};

template <class T>
void appendList(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ' ';
    if constexpr (std::is_same_v<T, std::string>) {
      out += values[i];
    } else {
      out += std::to_string(values[i]);
    }
  }
  out += ']';
}

// The ClientHello with its member names, for errors.
std::string describeHello(const lib::tls::ClientHelloInfo& hello) {
  std::string out = "{CipherSuites:";
  appendList(out, hello.cipher_suites);
  out += " ServerName:" + hello.server_name + " SupportedCurves:";
  appendList(out, hello.supported_curves);
  out += " SupportedPoints:";
  appendList(out, hello.supported_points);
  out += " SignatureSchemes:";
  appendList(out, hello.signature_schemes);
  out += " SupportedProtos:";
  appendList(out, hello.alpn_protocols);
  out += " SupportedVersions:";
  appendList(out, hello.supported_versions);
  if (hello.conn) out += " RemoteAddr:" + hello.conn->RemoteAddr() + " LocalAddr:" + hello.conn->LocalAddr();
  out += '}';
  return out;
}

Result<std::shared_ptr<const lib::tls::ServerConfig>> choose(const ConnectionPolicy& policy) {
  if (policy.drop) return lib::Error("dropping connection");
  return policy.tls_config;
}

lib::async::Task<Result<std::shared_ptr<const lib::tls::ServerConfig>>> selectConfig(
    std::shared_ptr<const PolicySelection> sel, const lib::tls::ClientHelloInfo& hello) {
  if (!sel->sni_index.empty()) {
    if (auto it = sel->sni_index.find(asciiServerNameForMatch(hello.server_name)); it != sel->sni_index.end()) {
      for (size_t i : it->second)
        if (sel->policies[i]->Matches(hello)) co_return choose(*sel->policies[i]);
      co_return lib::Errorf("no server TLS configuration available for ClientHello: %s", describeHello(hello));
    }
  }
  for (const std::shared_ptr<const ConnectionPolicy>& policy : sel->policies)
    if (policy->Matches(hello)) co_return choose(*policy);
  co_return lib::Errorf("no server TLS configuration available for ClientHello: %s", describeHello(hello));
}

}  // namespace

std::shared_ptr<const lib::tls::ServerConfig> ConnectionPolicies::TLSConfig(Context&) const {
  auto sel = std::make_shared<PolicySelection>();
  sel->policies.assign(begin(), end());
  if (size() > kMaxPoliciesWithoutIndex) {
    for (size_t i = 0; i < size(); i++) {
      for (const std::shared_ptr<const ConnectionMatcher>& m : (*this)[i]->matchers) {
        const auto* sni = dynamic_cast<const MatchServerName*>(m.get());
        if (!sni) continue;
        for (const std::string& name : sni->names) sel->sni_index[asciiServerNameForMatch(name)].push_back(i);
      }
    }
  }
  lib::tls::ServerSettings settings;
  settings.get_config_for_client = [sel = std::shared_ptr<const PolicySelection>(std::move(sel))](
                                       const lib::tls::ClientHelloInfo& hello) { return selectConfig(sel, hello); };
  Result<std::shared_ptr<lib::tls::ServerConfig>> config = lib::tls::ServerConfig::New(std::move(settings));
  // Nothing in these settings can be refused: a failure is OpenSSL's own.
  if (!config) lib::Panic(lib::Sprintf("making the base server TLS configuration: %v", config.error()));
  return std::move(*config);
}

}  // namespace ferni::fernitls
