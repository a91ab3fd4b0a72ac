/*
 * Builds the TLS server configuration for each connection policy and finds the certificate for
 * each handshake under it. Provision takes the policies in order: it loads matchers, fills in
 * ALPN, has buildStandardTLSConfig translate the options into a ServerConfig, then loads client
 * verifiers and the handshake context. Those last two arrive after the configuration is built and
 * reach it through objects its callbacks share: the verifier list and CertSource. At handshake
 * time getCertificate consults the handshake context, if there is one, then the TLS app's cache
 * through lookupCertificate.
 */
#include "modules/fernitls/connpolicy.h"

#include <algorithm>

#include "ferni/network_address.h"
#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "modules/fernitls/cert_lookup.h"
#include "modules/fernitls/secrets_log.h"
#include "modules/fernitls/tls.h"
#include "modules/fernitls/tls_values.h"
#include "morvane/config.h"

namespace ferni::fernitls {

namespace log = lib::log;
using lib::Errorf;

// Read by every handshake under the policy; complete once the policy is
// provisioned.
struct ConnectionPolicy::CertSource {
  std::shared_ptr<TLS> tls;
  std::optional<CustomCertSelectionPolicy> selection;
  CertLookupOptions lookup;  // lookup.selection points into selection
  std::shared_ptr<const HandshakeContext> handshake_context;
  log::Logger logger;
};

namespace {

// Handshake matchers that come in a later build.
constexpr std::string_view kUnbuiltMatchers[] = {"sni_regexp", "remote_ip", "local_ip", "not"};

bool isSet(const lib::json::RawJSON& raw) { return !raw.empty() && raw.text() != "null"; }

// The certificate for one handshake, from the cache of the TLS app.
lib::async::Task<Result<std::shared_ptr<const lib::tls::CertifiedKey>>> getCertificate(
    std::shared_ptr<const ConnectionPolicy::CertSource> source, const lib::tls::ClientHelloInfo& hello) {
  // source is taken by value so that the coroutine keeps it alive; hello is a reference and must
  // outlive the task. A failing handshake context ends the attempt before the cache is looked at.
  if (source->handshake_context) {
    Result<lib::async::Ctx> ctx = source->handshake_context->GetHandshakeContext(hello);
    if (!ctx) co_return Errorf("handshake context: %v", ctx.error());
  }
  const std::shared_ptr<morvane::Config>& cfg = source->tls->certConfigFor(hello.server_name);
  Result<morvane::Certificate> cert = lookupCertificate(*cfg->cache(), hello, source->lookup, source->logger);
  if (!cert) co_return cert.error();
  co_return std::move(cert->tls);
}

// Each name once, in the order first given.
template <class Lookup>
Result<std::vector<uint16_t>> valuesByName(const std::vector<std::string>& names, Lookup lookup, std::string_view what) {
  std::vector<uint16_t> values;
  for (const std::string& name : names) {
    std::optional<uint16_t> value = lookup(name);
    if (!value) return Errorf("unsupported %s: %s", what, name);
    // Compared by value, so two names for one number also give a single entry.
    if (std::find(values.begin(), values.end(), *value) == values.end()) values.push_back(*value);
  }
  return values;
}

}  // namespace

ConnectionPolicy::ConnectionPolicy() = default;
ConnectionPolicy::~ConnectionPolicy() = default;

bool ConnectionPolicy::SettingsEmpty() const {
  // Matchers and the handshake context are not counted. An empty alpn list counts as set, and
  // Provision fills in an absent one, so the answer is meaningful only before Provision.
  return !certificate_selection && cipher_suites.empty() && curves.empty() && !alpn && protocol_min.empty() &&
         protocol_max.empty() && !client_authentication && default_sni.empty() && fallback_sni.empty() &&
         insecure_secrets_log.empty();
}

bool ConnectionPolicy::Matches(const lib::tls::ClientHelloInfo& hello) const {
  // Every matcher must agree. Without any, the policy matches every connection, which is also the
  // state before Provision fills matchers.
  return std::all_of(matchers.begin(), matchers.end(),
                     [&](const std::shared_ptr<const ConnectionMatcher>& m) { return m->Match(hello); });
}

Error ConnectionPolicy::buildStandardTLSConfig(Context& ctx) {
  Result<std::shared_ptr<Module>> app = ctx.App("tls");
  if (!app) return Errorf("getting tls app: %v", app.error());
  std::shared_ptr<TLS> tls = std::dynamic_pointer_cast<TLS>(*app);
  if (!tls) return Errorf("getting tls app: module %s is not the TLS app", GetModuleID(app->get()));

  auto source = std::make_shared<CertSource>();
  source->tls = tls;
  source->selection = certificate_selection;
  // Must follow the copy into source->selection: the pointer has to aim at the source's own copy,
  // which lives as long as the callback, not at the policy's field.
  source->lookup.selection = source->selection ? &*source->selection : nullptr;
  // Normalized like the server name in lookupCertificate, so both are looked up in the same form.
  source->lookup.default_name = morvane::normalizedName(default_sni);
  source->lookup.fallback_name = morvane::normalizedName(fallback_sni);
  source->logger = tls->logger().Named("handshake");
  cert_source_ = source;

  lib::tls::ServerSettings settings;
  if (alpn) settings.alpn_protocols = *alpn;
  settings.get_certificate = [source = std::shared_ptr<const CertSource>(source)](const lib::tls::ClientHelloInfo& hello) {
    return getCertificate(source, hello);
  };

  Result<std::vector<uint16_t>> suites = valuesByName(cipher_suites, cipherSuiteByName, "cipher suite");
  if (!suites) return suites.error();
  settings.cipher_suites = std::move(*suites);
  Result<std::vector<uint16_t>> groups = valuesByName(curves, curveByName, "curve");
  if (!groups) return groups.error();
  settings.curves = std::move(*groups);

  // Lets TLS-ALPN challenges be answered on this listener; an explicitly
  // empty list keeps ALPN off.
  if ((!alpn || !alpn->empty()) &&
      std::find(settings.alpn_protocols.begin(), settings.alpn_protocols.end(), "acme-tls/1") ==
          settings.alpn_protocols.end())
    settings.alpn_protocols.emplace_back("acme-tls/1");

  if (!protocol_min.empty()) {
    std::optional<uint16_t> v = supportedProtocolByName(protocol_min);
    if (!v) return Errorf("unsupported protocol_min: %s", protocol_min);
    settings.min_version = *v;
  }
  if (!protocol_max.empty()) {
    std::optional<uint16_t> v = supportedProtocolByName(protocol_max);
    if (!v) return Errorf("unsupported protocol_max: %s", protocol_max);
    settings.max_version = *v;
  }
  // A bound the policy leaves out keeps its starting value from ServerSettings, so the check also
  // covers a policy that sets only one.
  if (settings.min_version > settings.max_version)
    return Errorf("protocol min (%s) cannot be greater than protocol max (%s)", ProtocolName(settings.min_version),
                  ProtocolName(settings.max_version));

  // provision builds the trust pool that ConfigureTLSConfig installs, so the two cannot be
  // swapped. Tickets go off for any policy with this section, even one that asks for no
  // certificate.
  if (client_authentication) {
    if (Error err = client_authentication->provision(ctx)) return Errorf("provisioning client CA: %v", err);
    if (Error err = client_authentication->ConfigureTLSConfig(settings))
      return Errorf("configuring TLS client authentication: %v", err);
    // A resumed session would skip the client certificate checks.
    settings.session_tickets_disabled = true;
  }

  if (!insecure_secrets_log.empty()) {
    Result<std::string> path = NewReplacer()->ReplaceOrErr(insecure_secrets_log, true, true);
    if (!path) return path.error();
    Result<std::string> abs = FastAbs(*path);
    if (!abs) return abs.error();
    Result<std::shared_ptr<SecretsLogWriter>> writer = openSecretsLog(ctx, *abs);
    if (!writer) return writer.error();
    // The callback shares ownership of the writer, which therefore lives at least as long as the
    // configuration.
    settings.key_log = [w = std::move(*writer)](std::string_view line) { w->WriteLine(line); };
    tls->logger().Warn("TLS SECURITY COMPROMISED: secrets logging is enabled!", log::String("log_filename", *abs));
  }

  // Comes after the policy's own options, so that it works on settings that already hold them.
  // settings is moved from on the next line, so nothing can be set later.
  setDefaultTLSParams(settings);
  Result<std::shared_ptr<lib::tls::ServerConfig>> config = lib::tls::ServerConfig::New(std::move(settings));
  if (!config) return config.error();
  tls_config = std::move(*config);
  return {};
}

Error ConnectionPolicy::removeALPN(std::string_view protocol) {
  auto drop_first = [&](std::vector<std::string>& list) {
    if (auto it = std::find(list.begin(), list.end(), protocol); it != list.end()) list.erase(it);
  };
  if (alpn) drop_first(*alpn);
  if (!tls_config) return {};
  // The configuration is replaced, not edited: whoever holds the old one keeps the old list. The
  // copied settings carry the same callbacks, so the certificate source and verifiers stay shared.
  // Removing "h2" from h2, http/1.1, acme-tls/1 leaves http/1.1, acme-tls/1.
  lib::tls::ServerSettings settings = tls_config->Settings();
  drop_first(settings.alpn_protocols);
  Result<std::shared_ptr<lib::tls::ServerConfig>> config = lib::tls::ServerConfig::New(std::move(settings));
  if (!config) return config.error();
  tls_config = std::move(*config);
  return {};
}

Error ConnectionPolicies::Provision(Context& ctx) {
  for (size_t i = 0; i < size(); i++) {
    ConnectionPolicy& pol = *(*this)[i];
    if (!pol.match_raw.empty()) {
      // Checked before loading, so that these names get a message of their own rather than the
      // loader's error.
      for (std::string_view name : kUnbuiltMatchers) {
        if (pol.match_raw.contains(std::string(name)))
          return Errorf("loading handshake matchers: the TLS handshake matcher '%s' is not available in this build yet",
                        name);
      }
      Result<LoadedModules> loaded = ctx.LoadModule(pol, &ConnectionPolicy::match_raw);
      if (!loaded) return Errorf("loading handshake matchers: %v", loaded.error());
      for (const auto& [name, mod] : loaded->map) {
        auto matcher = std::dynamic_pointer_cast<const ConnectionMatcher>(mod);
        if (!matcher)
          return Errorf("loading handshake matchers: module %s is not a TLS handshake matcher", GetModuleID(mod.get()));
        pol.matchers.push_back(std::move(matcher));
      }
    }
    // Must come before the configuration is built: an absent list then ends up as h2, http/1.1,
    // acme-tls/1, while an explicitly empty one stays empty.
    if (!pol.alpn) pol.alpn = std::vector<std::string>{"h2", "http/1.1"};
    if (Error err = pol.buildStandardTLSConfig(ctx))
      return Errorf("connection policy %d: building standard TLS config: %s", i, err);
    if (pol.client_authentication) {
      if (Error err = pol.client_authentication->loadVerifiers(ctx))
        return Errorf("loading client cert verifiers: %v", err);
    }
    if (isSet(pol.handshake_context_raw)) {
      Result<LoadedModules> loaded = ctx.LoadModule(pol, &ConnectionPolicy::handshake_context_raw);
      if (!loaded) return Errorf("loading handshake context module: %v", loaded.error());
      auto hc = std::dynamic_pointer_cast<const HandshakeContext>(loaded->one);
      if (!hc)
        return Errorf("loading handshake context module: module %s is not a handshake context",
                      GetModuleID(loaded->one.get()));
      pol.handshake_context = hc;
      // This is the object that get_certificate captured, so the built configuration sees the
      // context. buildStandardTLSConfig makes it, so this step cannot move ahead of that call.
      pol.cert_source_->handshake_context = std::move(hc);
    }
  }
  return {};
}

Error ConnectionPolicies::UnmarshalJSON(std::string_view raw) {
  // Read into a list of its own first, so a failure leaves the current policies as they were. Null
  // entries have to be filled because Provision dereferences each one.
  std::vector<std::shared_ptr<ConnectionPolicy>> policies;
  if (Error err = lib::json::StrictUnmarshalJSON(raw, policies)) return err;
  // A null entry is an empty policy, not a hole.
  for (std::shared_ptr<ConnectionPolicy>& p : policies)
    if (!p) p = std::make_shared<ConnectionPolicy>();
  assign(std::make_move_iterator(policies.begin()), std::make_move_iterator(policies.end()));
  return {};
}

void ConnectionPolicies::MarshalJSON(std::string& out) const {
  // Seen as a plain vector, so that Marshal writes the elements instead of calling this method
  // again.
  const std::vector<std::shared_ptr<ConnectionPolicy>>& policies = *this;
  if (Result<std::string> text = lib::json::Marshal(policies)) out += *text;
}

}  // namespace ferni::fernitls
