/*
 * Turns the reverse-proxy command's flags into a one-server configuration and runs it.
 * cmdReverseProxy copies the flags into a plain struct, and buildReverseProxyConfig makes the plan
 * from it without starting anything. unsupportedInThisBuild then turns down plans that need
 * certificate automation, and only after that does Run start the server. The configuration is
 * built from the inside out, because each layer embeds the JSON of the one below: transport, then
 * handler, then route and server. A static initializer at the end registers the command.
 */
#include "modules/fernihttp/reverseproxy/command.h"

#include <unistd.h>

#include "cmd/commands.h"
#include "ferni/exit.h"
#include "ferni/lifecycle.h"
#include "ferni/network_address.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/header.h"
#include "lib/log/logger.h"
#include "lib/net/host_port.h"
#include "modules/fernihttp/command_config.h"
#include "modules/fernihttp/reverseproxy/addresses.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

// The newline after the opening parenthesis belongs to the literal, so the text starts with an
// empty line.
constexpr std::string_view kLongText = R"(
A simple but production-ready reverse proxy. Useful for quick deployments,
demos, and development.

Simply shuttles HTTP(S) traffic from the --from address to the --to address.
Multiple --to addresses may be specified by repeating the flag.

Unless otherwise specified in the addresses, the --from address will be
assumed to be HTTPS if a hostname is given, and the --to address will be
assumed to be HTTP.

If the --from address has a host or IP, the server will attempt to serve
HTTPS with a certificate, unless the scheme is HTTP or the port is the HTTP
port. When serving HTTPS, --disable-redirects keeps the HTTP port from being
bound, and --internal-certs has the internal CA issue the certificate
instead of a public CA.

For proxying:

--header-up sets a request header to send to the upstream.

--header-down sets a response header to send back to the client.

--change-host-header sets the Host header on the request to the address
of the upstream, instead of defaulting to the incoming Host header.
This is a shortcut for --header-up "Host: {http.reverse_proxy.upstream.hostport}".

--insecure disables TLS verification with the upstream. WARNING: THIS
DISABLES SECURITY BY NOT VERIFYING THE UPSTREAM'S CERTIFICATE.
)";

// Adds the "Field: value" flags to the map and stops at the first malformed one. which and the
// zero-based index i name the offending flag in the error.
lib::Error parseHeaderFlags(const std::vector<std::string>& values, std::string_view which,
                            headers::HeaderValues& into) {
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    // Only the first colon separates, so "Host: example.com:8080" gives the field Host and the
    // value example.com:8080.
    const size_t colon = v.find(':');
    const std::string_view field = colon == std::string::npos ? "" : lib::TrimSpace(std::string_view(v).substr(0, colon));
    const std::string_view value = colon == std::string::npos ? "" : lib::TrimSpace(std::string_view(v).substr(colon + 1));
    // A missing colon leaves both parts empty, so this one check also covers it. A field with
    // nothing but spaces after the colon is refused too.
    if (field.empty() || value.empty()) {
      return lib::Errorf("%s %d: invalid format \"%s\" (expecting \"Field: value\")", which, i, v);
    }
    // Canonical keys make x-test and X-Test the same field, and assignment replaces the list, so
    // the last flag for a field wins.
    into[lib::http::CanonicalHeaderKey(field)] = {std::string(value)};
  }
  return {};
}

// Takes the encoder's result as it is, error included, so callers have a single result to check.
lib::Result<lib::json::RawJSON> marshalRaw(lib::Result<std::string> encoded) {
  if (!encoded) return encoded.error();
  return lib::json::RawJSON(std::move(*encoded));
}

// Encodes a module with its name stored under key, the form in which a parent module embeds it. An
// empty optional from the encoder becomes an error that names the module.
lib::Result<lib::json::RawJSON> moduleObject(const auto& v, std::string_view key, std::string_view name) {
  std::optional<lib::json::RawJSON> raw = ferniconfig::JSONModuleObject(v, key, name);
  if (!raw) return lib::Errorf("encoding the %s module", name);
  return std::move(*raw);
}

}  // namespace

// Makes the plan in memory only; the first bad flag ends it with an error and no partial plan.
lib::Result<reverseProxyPlan> buildReverseProxyConfig(const reverseProxyFlags& flags) {
  if (flags.to.empty()) return lib::Error("--to is required");

  reverseProxyPlan plan;
  lib::Result<ferniconfig::httpfernifile::Address> from = ferniconfig::httpfernifile::ParseAddress(flags.from);
  if (!from) return lib::Errorf("invalid downstream address %s: %v", flags.from, from.error());
  if (!from->Path.empty()) return lib::Errorf("paths are not allowed: %s", from->Path);
  // An explicit scheme is kept. Otherwise port 80 or a missing host means http: ":8080" and
  // "example.com:80" become http, while "example.com" becomes https.
  if (from->Scheme.empty()) from->Scheme = from->Port == "80" || from->Host.empty() ? "http" : "https";
  // Must follow the choice of scheme, since the default port depends on it: "example.com" has just
  // become https and so gets 443.
  if (from->Port.empty()) {
    if (from->Scheme == "http") from->Port = "80";
    if (from->Scheme == "https") from->Port = "443";
  }
  plan.from = *from;

  // One transport serves all targets, so TLS to the upstreams is on or off for all of them
  // together.
  HTTPTransport transport;
  bool schemeSeen = false;
  for (const std::string& to : flags.to) {
    lib::Result<parsedAddr> addr = parseUpstreamDialAddress(to);
    if (!addr) return lib::Errorf("invalid upstream address %s: %v", to, addr.error());
    // The targets keep their text as given in dial form, with port ranges not yet expanded; the
    // startup log prints them this way.
    plan.targets.push_back(addr->dialAddr());
    if (!schemeSeen && !addr->scheme.empty()) {
      schemeSeen = true;
      if (addr->scheme == "https") {
        transport.TLS.emplace();
        transport.TLS->InsecureSkipVerify = flags.insecure;
      }
    }
  }

  Handler handler;
  for (const std::string& target : plan.targets) {
    lib::Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(target, "tcp", 0);
    if (!na) return lib::Errorf("invalid upstream address %s: %v", target, na.error());
    if (na->StartPort != 0 || na->EndPort != 0) {
      // A port range becomes one upstream for each port, both ends included: "localhost:8001-8003"
      // gives three.
      for (unsigned port = na->StartPort; port <= na->EndPort; ++port) {
        auto u = std::make_shared<Upstream>();
        u->Dial = lib::net::JoinHostPort(na->Host, std::to_string(port));
        handler.Upstreams.push_back(std::move(u));
        if (port == 65535) break;
      }
    } else {
      auto u = std::make_shared<Upstream>();
      // With no port to expand, the text is dialed as it stands.
      u->Dial = target;
      handler.Upstreams.push_back(std::move(u));
    }
  }

  headers::HeaderValues up, down;
  if (lib::Error err = parseHeaderFlags(flags.headerUp, "header-up", up)) return err;
  if (lib::Error err = parseHeaderFlags(flags.headerDown, "header-down", down)) return err;
  // Set after the header flags are parsed, so it replaces a Host given with --header-up. The
  // placeholder stays unresolved here because the upstream is chosen per request.
  if (flags.changeHostHeader) up["Host"] = {"{http.reverse_proxy.upstream.hostport}"};
  // The optional parts are created only when there is something to set, so a plain proxy carries
  // no header configuration.
  if (!up.empty() || !down.empty()) {
    HeaderConfig& h = handler.Headers.emplace();
    if (!up.empty()) h.request.emplace().set = std::move(up);
    if (!down.empty()) h.response.emplace().ops.emplace().set = std::move(down);
  }

  lib::Result<lib::json::RawJSON> transportRaw = moduleObject(transport, "protocol", "http");
  if (!transportRaw) return transportRaw.error();
  // Has to be stored before the handler is encoded below, or the handler's JSON would lack the
  // transport.
  handler.TransportRaw = std::move(*transportRaw);
  lib::Result<lib::json::RawJSON> handlerRaw = moduleObject(static_cast<const Module&>(handler), "handler", "reverse_proxy");
  if (!handlerRaw) return handlerRaw.error();

  auto server = std::make_shared<Server>();
  // Only the port goes into the listen address, which leaves the server listening on all
  // interfaces; the host name is applied by the route's matcher.
  server->listen = {":" + plan.from.Port};
  Route& route = server->routes.emplace_back();
  // Without a host, as with ":8080", the route gets no matcher and is not tied to a host name.
  if (!plan.from.Host.empty()) {
    lib::Result<lib::json::RawJSON> hosts = marshalRaw(lib::json::Marshal(std::vector<std::string>{plan.from.Host}));
    if (!hosts) return hosts.error();
    route.match.emplace_back()["host"] = std::move(*hosts);
  }
  route.handle.push_back(std::move(*handlerRaw));
  if (flags.accessLog) server->logs.emplace();
  // A plain HTTP server needs neither certificates nor redirects, so disable covers both and
  // --disable-redirects matters only for https.
  if (plan.from.Scheme == "http") {
    server->automatic_https = lib::json::RawJSON(R"({"disable":true})");
  } else if (flags.disableRedirects) {
    server->automatic_https = lib::json::RawJSON(R"({"disable_redirects":true})");
  }
  if (lib::Error err = FillOneCommandConfig(plan.config, "proxy", server, flags.debug)) return err;
  Config& cfg = plan.config;
  // The policy needs a subject, so --internal-certs adds nothing when --from has no host. It goes
  // in after FillOneCommandConfig has filled the configuration.
  if (flags.internalCerts && !plan.from.Host.empty()) {
    // Marshalling the list quotes and escapes the host, which lets it be spliced into the JSON
    // text below.
    lib::Result<std::string> subjects = lib::json::Marshal(std::vector<std::string>{plan.from.Host});
    if (!subjects) return subjects.error();
    cfg.apps_raw["tls"] = lib::json::RawJSON(R"({"automation":{"policies":[{"subjects":)" + *subjects +
                                             R"(,"issuers":[{"module":"internal"}]}]}})");
  }
  return plan;
}

// Kept apart from building the plan, so a plan can be made and inspected even when it cannot be
// served.
lib::Error unsupportedInThisBuild(const reverseProxyPlan& plan, bool internalCerts) {
  if (internalCerts && !plan.from.Host.empty()) {
    return lib::Error(
        "--internal-certs: issuing certificates from the internal CA needs the tls app's certificate automation, "
        "which is not available in this build yet");
  }
  // "localhost" without scheme or port has become https by now and ends here, while ":8080" is
  // http and passes.
  if (plan.from.Scheme == "https") {
    return lib::Errorf(
        "serving %s over HTTPS needs certificates from the tls app's certificate automation, which is not available "
        "in this build yet; give --from an http:// address or a bare port (such as :8080)",
        plan.from.String());
  }
  return {};
}

namespace {

// Returns only on failure, with exit code 1 and the error; once the server runs, this thread stays
// in the loop at the end.
cmd::CommandResult cmdReverseProxy(const cmd::Flags& fl) {
  // Comes first so that a signal during startup is already handled.
  TrapSignals();

  reverseProxyFlags flags;
  flags.from = fl.String("from");
  lib::Result<std::vector<std::string>> to = fl.GetStringSlice("to");
  // List flags can fail to be read, so each is checked before its value is moved into the struct.
  if (!to) return {1, lib::Errorf("invalid to flag: %v", to.error())};
  flags.to = std::move(*to);
  flags.changeHostHeader = fl.Bool("change-host-header");
  flags.insecure = fl.Bool("insecure");
  flags.disableRedirects = fl.Bool("disable-redirects");
  flags.internalCerts = fl.Bool("internal-certs");
  flags.accessLog = fl.Bool("access-log");
  flags.debug = fl.Bool("debug");
  lib::Result<std::vector<std::string>> up = fl.GetStringSlice("header-up");
  if (!up) return {1, lib::Errorf("invalid header flag: %v", up.error())};
  flags.headerUp = std::move(*up);
  lib::Result<std::vector<std::string>> down = fl.GetStringSlice("header-down");
  if (!down) return {1, lib::Errorf("invalid header flag: %v", down.error())};
  flags.headerDown = std::move(*down);

  lib::Result<reverseProxyPlan> plan = buildReverseProxyConfig(flags);
  if (!plan) return {1, plan.error()};
  if (lib::Error err = unsupportedInThisBuild(*plan, flags.internalCerts)) return {1, err};
  // The log lines below come after this, so they appear only once the server has started.
  if (lib::Error err = Run(plan->config)) return {1, err};

  lib::log::Log().Info("ferni proxying", lib::log::String("from", plan->from.String()),
                       lib::log::Strings("to", plan->targets));
  if (flags.to.size() > 1) {
    lib::log::Log().Info("using default load balancing policy", lib::log::String("policy", "random"));
  }
  // Serve until a trapped signal ends the process.
  while (true) ::pause();
}

// Describes the command; the flags themselves are declared when tree_func is called with the node.
cmd::Command reverseProxyCommand() {
  cmd::Command c;
  c.name = "reverse-proxy";
  c.usage =
      "[--from <addr>] [--to <addr>] [--change-host-header] [--insecure] [--internal-certs] [--disable-redirects] "
      "[--header-up \"Field: value\"] [--header-down \"Field: value\"] [--access-log] [--debug]";
  c.short_text = "A quick and production-ready reverse proxy";
  c.long_text = std::string(kLongText);
  // The names declared here must match the ones cmdReverseProxy reads. A 0 in place of the letter
  // means the flag has no short form.
  c.tree_func = [](lib::cli::Command& node) {
    lib::cli::FlagSet& fs = node.flags();
    fs.String("from", 'f', "localhost", "Address on which to receive traffic");
    // The default is empty, so leaving out --to is reported by buildReverseProxyConfig.
    fs.StringList("to", 't', {}, "Upstream address(es) to which traffic should be sent");
    fs.Bool("change-host-header", 'c', false, "Set upstream Host header to address of upstream");
    fs.Bool("insecure", 0, false, "Disable TLS verification (WARNING: DISABLES SECURITY BY NOT VERIFYING TLS CERTIFICATES!)");
    fs.Bool("disable-redirects", 'r', false, "Disable HTTP->HTTPS redirects");
    fs.Bool("internal-certs", 'i', false, "Use internal CA for issuing certs");
    fs.StringArray("header-up", 'H', {}, "Set a request header to send to the upstream (format: \"Field: value\")");
    fs.StringArray("header-down", 'd', {}, "Set a response header to send back to the client (format: \"Field: value\")");
    fs.Bool("access-log", 0, false, "Enable the access log");
    fs.Bool("debug", 'v', false, "Enable verbose debug logs");
    node.run = cmd::WrapCommandFuncForTree(cmdReverseProxy);
  };
  return c;
}

// The initializer runs during static initialization, which registers the command without a call
// from elsewhere. The value true exists only to give the variable something to hold.
[[maybe_unused]] const bool kRegistered = [] {
  cmd::RegisterCommand(reverseProxyCommand());
  return true;
}();

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
