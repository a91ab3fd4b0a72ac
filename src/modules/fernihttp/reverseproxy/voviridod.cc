// The reverse_proxy directive:
//
//   reverse_proxy [<matcher>] [<upstreams...>] {
//       to <upstreams...>
//       lb_policy <name> [<options...>]
//       lb_retries <n>
//       lb_try_duration <duration>
//       lb_try_interval <duration>
//       lb_retry_match <matcher set>
//       header_up|header_down [+|-]<field> [<value> [<replacement>]]
//       trusted_proxies <ranges...>|private_ranges
//       flush_interval <duration>
//       transport http { ... }
//       dynamic <source> [...]
//       @name <response matcher>
//       replace_status [<@name>] <status_code>
//       handle_response [<@name>] {
//           <directives...>
//       }
//       ...
//   }
#include "ferni/network_address.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/matcher_set.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/byte_size.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/log/logger.h"
#include "lib/net/host_port.h"
#include "modules/fernihttp/headers/voviridod.h"
#include "modules/fernihttp/reverseproxy/addresses.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/reverseproxy/selectionpolicies.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

using ferniconfig::voviridod::Dispenser;

// A status written as "5xx" stands for its class (5).
lib::Result<int64_t> statusArg(std::string_view v) {
  // Only a lowercase "xx" suffix on a three-character argument is cut: "5xx" becomes "5" and
  // parses to 5, while "404" passes through whole and parses to 404.
  if (v.size() == 3 && v.substr(1) == "xx") v = v.substr(0, 1);
  // The 32-bit limit makes an oversized number a parse error here, so the callers' casts to int
  // keep the value.
  return lib::ParseInt(v, 10, 32);
}

// A plain integer is nanoseconds; anything else a duration.
lib::Result<lib::Duration> intOrDuration(std::string_view v) {
  // The integer form is tried first, so "-1" yields a Duration of -1, a value flush_interval
  // accepts. Text such as "5s" fails this parse and falls through to the duration parser, whose
  // error is the one the caller sees.
  if (lib::Result<int64_t> n = lib::ParseInt(v, 10, 64)) return lib::Duration(*n);
  return lib::ParseDuration(v);
}

// Turns a size argument into a signed count, keeping -1 for "unlimited". Parse errors go back
// bare, because the caller adds the argument's text and the position.
lib::Result<int64_t> byteSizeArg(std::string_view v) {
  if (v == "unlimited") return int64_t{-1};
  lib::Result<uint64_t> n = lib::ParseByteSize(v);
  if (!n) return n.error();
  return static_cast<int64_t>(*n);
}

// Logs a hint when a header_up line repeats what the proxy already does. It changes nothing:
// headerOp still applies the header after this returns, so a match never alters the resulting
// config.
void warnUnnecessaryHeaderUp(std::string_view field, std::string_view value) {
  struct Rule {
    std::string_view field;
    std::vector<std::string_view> values;
  };
  // Values are compared as plain text with no placeholder expansion, which is why the short and
  // the long spelling of a placeholder are both listed. The table is static, so it is built once
  // and not per header line.
  static const Rule rules[] = {
      {"X-Forwarded-For", {"{remote}", "{http.request.remote}", "{remote_host}", "{http.request.remote.host}"}},
      {"X-Forwarded-Proto", {"{scheme}", "{http.request.scheme}"}},
      {"X-Forwarded-Host", {"{host}", "{http.request.host}", "{hostport}", "{http.request.hostport}"}},
  };
  for (const Rule& r : rules) {
    // Field names match in any letter case, but the value below must be equal as a whole. A value
    // that merely contains "{host}" next to other text gives no warning.
    if (!lib::EqualFold(field, r.field)) continue;
    for (std::string_view v : r.values) {
      if (v == value) {
        lib::log::Log().Named("voviridod").Warn(
            lib::Sprintf("Unnecessary header_up %s: the reverse proxy's default behavior is to pass headers to the "
                         "upstream",
                         r.field));
        return;
      }
    }
  }
}

}  // namespace

// Builds the handler in two steps whose order matters. The first reads the tokens and leaves the
// response lines in the handler's responseLines; the second completes those and needs the Helper,
// not just a Dispenser. An error in either step drops the half-filled handler.
static lib::Result<std::shared_ptr<MiddlewareHandler>> parseReverseProxy(ferniconfig::httpfernifile::Helper& h) {
  auto handler = std::make_shared<Handler>();
  if (lib::Error err = handler->UnmarshalVoviridod(h)) return err;
  if (lib::Error err = handler->FinalizeUnmarshalVoviridod(h)) return err;
  return std::shared_ptr<MiddlewareHandler>(std::move(handler));
}

FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("reverse_proxy", parseReverseProxy));

// Reads one health_* line into the active health checks, creating Health and Active on first use
// so that several lines fill the same object. The caller owns upstreamSet and passes the same flag
// for the whole block, which is how a health_port line learns of an earlier health_upstream.
lib::Error Handler::readHealthSubdirective(Dispenser& d, const std::string& sub, bool& upstreamSet) {
  if (!Health) Health.emplace();
  if (!Health->Active) Health->Active.emplace();
  ActiveHealthChecks& a = *Health->Active;
  auto arg = [&](std::string& out) -> lib::Error {
    if (!d.NextArg()) return d.ArgErr();
    out = d.Val();
    return {};
  };
  if (sub == "health_uri") return arg(a.URI);
  if (sub == "health_path") {
    lib::log::Log().Named("config.adapter.voviridod")
        .Warn("the 'health_path' subdirective is deprecated, please use 'health_uri' instead!");
    return arg(a.Path);
  }
  if (sub == "health_upstream") {
    std::string v;
    if (lib::Error err = arg(v)) return err;
    // The split and the port parse only validate. For "backend:80" the port "80" must parse as an
    // integer, but what gets stored is the full original text, and only after both checks pass.
    lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(v);
    if (!hp) return d.Errf("health_upstream is malformed '%s': %v", v, hp.error());
    lib::Result<int64_t> port = lib::ParseInt(hp->port, 10, 32);
    if (!port) return d.Errf("bad port number '%s': %v", hp->port, port.error());
    a.Upstream = v;
    upstreamSet = true;
    return {};
  }
  if (sub == "health_port") {
    // The check depends on line order: a health_port after health_upstream is an error, while a
    // health_port before it is accepted and both values are kept.
    if (upstreamSet) return d.Err("the 'health_port' subdirective is ignored if 'health_upstream' is used!");
    return d.NextIntArg(a.Port, "bad port number '%s': %v");
  }
  if (sub == "health_headers") {
    // Headers are gathered in a local map and then assigned as a whole, so a second health_headers
    // block replaces the first. Within one block a repeated field adds its values to the earlier
    // ones.
    std::map<std::string, std::vector<std::string>> fields;
    for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
      const std::string field = d.Val();
      std::vector<std::string> values = d.RemainingArgs();
      // A field without a value still gets one empty string, so "X-Empty" ends up as [""] and not
      // as an empty list.
      if (values.empty()) values.emplace_back();
      auto& slot = fields[field];
      slot.insert(slot.end(), values.begin(), values.end());
    }
    a.Headers = std::move(fields);
    return {};
  }
  if (sub == "health_method") return arg(a.Method);
  if (sub == "health_request_body") return arg(a.Body);
  if (sub == "health_interval") return d.NextDurationArg(a.Interval, "bad interval value %s: %v");
  if (sub == "health_timeout") return d.NextDurationArg(a.Timeout, "bad timeout value %s: %v");
  if (sub == "health_status") {
    if (!d.NextArg()) return d.ArgErr();
    // A class is stored as its single digit, so "2xx" sets ExpectStatus to 2 and "200" sets it to
    // 200.
    lib::Result<int64_t> n = statusArg(d.Val());
    if (!n) return d.Errf("bad status value '%s': %v", d.Val(), n.error());
    a.ExpectStatus = static_cast<int>(*n);
    return {};
  }
  if (sub == "health_body") return arg(a.ExpectBody);
  if (sub == "health_passes") return d.NextIntArg(a.Passes, "invalid passes count '%s': %v");
  if (sub == "health_fails") return d.NextIntArg(a.Fails, "invalid fails count '%s': %v");
  if (sub == "health_follow_redirects") {
    // This is a bare flag: its presence means true, and an argument, even "yes", is an error.
    if (d.NextArg()) return d.ArgErr();
    a.FollowRedirects = true;
    return {};
  }
  return d.Errf("unrecognized subdirective %s", sub);
}

// Reads the directive in three stages: upstreams on the directive's own line, then the block, then
// the transport. The transport comes last because the scheme it must agree with is known only once
// every "to" line has been read. Fields are filled as lines are read, so after an error the
// handler is partly set and must be discarded.
lib::Error Handler::UnmarshalVoviridod(Dispenser& d) {
  d.Next();  // the directive's name
  // Holds the scheme shared by the upstreams. It stays empty until an address names one.
  std::string commonScheme;
  // Kept as a live module rather than JSON until the end, since TLS or h2c may still have to be
  // switched on according to commonScheme.
  std::shared_ptr<Module> transport;
  std::string transportName;

  // Checks one address and appends the upstreams it stands for: one in most forms, several for a
  // port range. Upstreams keeps the order in which the addresses were written.
  auto appendUpstream = [&](const std::string& address) -> lib::Error {
    lib::Result<parsedAddr> parsed = parseUpstreamDialAddress(address);
    if (!parsed) return d.WrapErr(parsed.error());
    const std::string& scheme = parsed->scheme;
    if (scheme == "wss") return d.Err("the scheme wss:// is only supported in browsers; use https:// instead");
    if (scheme == "ws") return d.Err("the scheme ws:// is only supported in browsers; use http:// instead");
    if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "h2c") {
      return d.Errf("unsupported URL scheme %s://", scheme);
    }
    if (!commonScheme.empty() && commonScheme != scheme) {
      return d.Errf(
          "for now, all proxy upstreams must use the same scheme (transport protocol); expecting '%s://' but got "
          "'%s://'",
          commonScheme, scheme);
    }
    commonScheme = scheme;
    const std::string dial = parsed->dialAddr();
    // A placeholder port such as "{env.PORT}" is not a number yet, so the address is stored as
    // text before the network address parser below could reject it.
    if (parsed->replaceablePort()) {
      auto u = std::make_shared<Upstream>();
      u->Dial = dial;
      Upstreams.push_back(std::move(u));
      return {};
    }
    lib::Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(dial, "tcp", 0);
    if (!addr) return d.WrapErr(addr.error());
    // Unix sockets have no port to count through, and a single port needs no expansion, so both
    // keep the dial address as it was parsed.
    if (addr->Network.starts_with("unix") || !parsed->rangedPort()) {
      auto u = std::make_shared<Upstream>();
      u->Dial = dial;
      Upstreams.push_back(std::move(u));
      return {};
    }
    // Both ends are included: 8000-8002 gives three upstreams. The unsigned counter is wider than
    // a 16-bit port, so a range that ends at 65535 still terminates.
    for (unsigned p = addr->StartPort; p <= addr->EndPort; ++p) {
      auto u = std::make_shared<Upstream>();
      u->Dial = JoinNetworkAddress("", addr->Host, std::to_string(p));
      Upstreams.push_back(std::move(u));
    }
    return {};
  };
  // Adds the argument's text to the error, so that a line with several upstreams shows which one
  // failed.
  auto upstreamArgs = [&](std::vector<std::string> args) -> lib::Error {
    for (const std::string& a : args) {
      if (lib::Error err = appendUpstream(a)) return lib::Errorf("parsing upstream '%s': %w", a, err);
    }
    return {};
  };
  // Creates the load balancing settings on first use. With no lb_* line LB stays unset, and the
  // output has no "load_balancing" object.
  auto lb = [&]() -> LoadBalancing& {
    if (!LB) LB.emplace();
    return *LB;
  };
  // Does the same for passive checks. Health is shared with the active checks, so either group may
  // create it and neither may overwrite it.
  auto passive = [&]() -> PassiveHealthChecks& {
    if (!Health) Health.emplace();
    if (!Health->Passive) Health->Passive.emplace();
    return *Health->Passive;
  };
  // Handles header_up and header_down, which take a field, an optional value and an optional
  // replacement. With three arguments, as in "X-Tag old new", the second is the search pattern and
  // the third its substitute.
  auto headerOp = [&](bool up) -> lib::Error {
    std::vector<std::string> args = d.RemainingArgs();
    if (args.empty() || args.size() > 3) return d.ArgErr();
    if (!Headers) Headers.emplace();
    std::string value = args.size() > 1 ? args[1] : "";
    // Optional, so that a replacement given as an empty string stays distinct from no replacement
    // at all.
    std::optional<std::string> replacement;
    if (args.size() == 3) replacement = args[2];
    lib::Error err;
    if (up) {
      if (args.size() == 2) warnUnnecessaryHeaderUp(args[0], args[1]);
      if (!Headers->request) Headers->request.emplace();
      err = headers::applyHeaderOp(*Headers->request, nullptr, args[0], value, replacement);
    } else {
      if (!Headers->response) Headers->response.emplace();
      // Response operations sit one level deeper than request operations, so two objects may have
      // to be created before applyHeaderOp gets its target.
      if (!Headers->response->ops) Headers->response->ops.emplace();
      err = headers::applyHeaderOp(*Headers->response->ops, nullptr, args[0], value, replacement);
    }
    // The message is raised again through the dispenser so that it carries the config position.
    if (err) return d.Err(err.message());
    return {};
  };
  // Demands exactly one argument. The second NextArg moves onto any surplus token, so the error
  // names that token: for "4KB 8KB" it is '8KB'.
  auto oneArgNothingAfter = [&](std::string& out) -> lib::Error {
    if (!d.NextArg()) return d.ArgErr();
    out = d.Val();
    if (d.NextArg()) return d.ArgErr();
    return {};
  };

  // An empty list is fine here, because the upstreams may come from "to" lines or a dynamic source
  // instead.
  if (lib::Error err = upstreamArgs(d.RemainingArgs())) return err;
  bool healthUpstreamSet = false;

  // The nesting level is taken once, before the first step into the block, so that the loop ends
  // at this block's closing brace and not at a nested one.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    // Copied because d.Val() changes as soon as a branch reads further tokens, while the name is
    // still needed for later comparisons and messages.
    const std::string sub = d.Val();
    // Response matchers and their handlers get the first look at each line. A true result means
    // the line was consumed; without the continue it would go on to the chain below and end as an
    // unrecognized subdirective.
    lib::Result<bool> responseLine = responseLines.Read(d, HandleResponses);
    if (!responseLine) return responseLine.error();
    if (*responseLine) continue;
    if (sub == "to") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      if (lib::Error err = upstreamArgs(std::move(args))) return err;
    } else if (sub == "method" || sub == "rewrite") {
      std::string v;
      if (lib::Error err = oneArgNothingAfter(v)) return err;
      if (!Rewrite) Rewrite.emplace();
      (sub == "method" ? Rewrite->method : Rewrite->uri) = v;
    } else if (sub == "header_up" || sub == "header_down") {
      if (lib::Error err = headerOp(sub == "header_up")) return err;
    } else if (sub == "trusted_proxies") {
      // The keyword private_ranges expands in place to six ranges and may be mixed with explicit
      // ones. Other entries are stored as text, unparsed, and repeated lines add to the list.
      for (const std::string& a : d.RemainingArgs()) {
        if (a == "private_ranges") {
          for (const char* r : {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "127.0.0.1/8", "fd00::/8", "::1"}) {
            TrustedProxies.emplace_back(r);
          }
        } else {
          TrustedProxies.push_back(a);
        }
      }
    } else if (sub == "lb_policy") {
      // LB alone proves nothing, since an earlier lb_retries line may have created it. Only a
      // filled policy counts as a duplicate.
      if (LB && !LB->SelectionPolicyRaw.empty()) return d.Err("load balancing selection policy already specified");
      // Moves onto the policy name, which loadFallbackPolicy expects as the current token before
      // it reads the options and any nested fallback block.
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<lib::json::RawJSON> raw = loadFallbackPolicy(d);
      if (!raw) return raw.error();
      lb().SelectionPolicyRaw = std::move(*raw);
    } else if (sub == "lb_retries") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<int64_t> n = lib::ParseInt(d.Val(), 10, 32);
      if (!n) return d.Errf("bad lb_retries number '%s': %v", d.Val(), n.error());
      lb().Retries = static_cast<int>(*n);
    } else if (sub == "lb_try_duration") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<lib::Duration> v = lib::ParseDuration(d.Val());
      if (!v) return d.Errf("bad duration value %s: %v", d.Val(), v.error());
      lb().TryDuration = *v;
    } else if (sub == "lb_try_interval") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<lib::Duration> v = lib::ParseDuration(d.Val());
      if (!v) return d.Errf("bad interval value '%s': %v", d.Val(), v.error());
      lb().TryInterval = *v;
    } else if (sub == "lb_retry_match") {
      lib::Result<RawMatcherSet> set = ferniconfig::httpfernifile::ParseVoviridodNestedMatcherSet(d);
      if (!set) return d.Errf("failed to parse lb_retry_match: %v", set.error());
      // Each lb_retry_match line adds its own matcher set, so repeating the line extends the list.
      lb().RetryMatchRaw.push_back(std::move(*set));
    } else if (sub == "fail_duration") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<lib::Duration> v = lib::ParseDuration(d.Val());
      if (!v) return d.Errf("bad duration value '%s': %v", d.Val(), v.error());
      passive().FailDuration = *v;
    } else if (sub == "max_fails") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<int64_t> n = lib::ParseInt(d.Val(), 10, 32);
      if (!n) return d.Errf("invalid maximum fail count '%s': %v", d.Val(), n.error());
      passive().MaxFails = static_cast<int>(*n);
    } else if (sub == "unhealthy_request_count") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<int64_t> n = lib::ParseInt(d.Val(), 10, 32);
      if (!n) return d.Errf("invalid maximum connection count '%s': %v", d.Val(), n.error());
      passive().UnhealthyRequestCount = static_cast<int>(*n);
    } else if (sub == "unhealthy_status") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      // Classes and exact codes may share a line: "5xx 404" appends 5 and then 404. Further lines
      // append as well.
      for (const std::string& a : args) {
        lib::Result<int64_t> n = statusArg(a);
        if (!n) return d.Errf("bad status value '%s': %v", a, n.error());
        passive().UnhealthyStatus.push_back(static_cast<int>(*n));
      }
    } else if (sub == "unhealthy_latency") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<lib::Duration> v = lib::ParseDuration(d.Val());
      if (!v) return d.Errf("bad duration value '%s': %v", d.Val(), v.error());
      passive().UnhealthyLatency = *v;
    } else if (sub == "flush_interval" || sub == "stream_timeout" || sub == "stream_close_delay") {
      if (!d.NextArg()) return d.ArgErr();
      // These three accept a bare integer as well as a duration, unlike the other duration options
      // in this chain.
      lib::Result<lib::Duration> v = intOrDuration(d.Val());
      if (!v) return d.Errf("bad duration value '%s': %v", d.Val(), v.error());
      (sub == "flush_interval" ? FlushInterval : sub == "stream_timeout" ? StreamTimeout : StreamCloseDelay) = *v;
    } else if (sub == "request_buffers" || sub == "response_buffers" || sub == "stream_buffer_size") {
      std::string v;
      if (lib::Error err = oneArgNothingAfter(v)) return err;
      lib::Result<int64_t> n = byteSizeArg(v);
      if (!n) return d.Errf("invalid byte size '%s': %v", v, n.error());
      if (sub == "request_buffers") {
        RequestBuffers = *n;
      } else if (sub == "response_buffers") {
        ResponseBuffers = *n;
      } else {
        StreamBufferSize = static_cast<int>(*n);
      }
    } else if (sub == "proxy_status_name") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1) return d.ArgErr();
      ProxyStatusName = args[0];
    } else if (sub == "verbose_logs") {
      if (VerboseLogs) return d.Err("verbose_logs already specified");
      VerboseLogs = true;
    } else if (sub == "transport") {
      if (!TransportRaw.empty()) return d.Err("transport already specified");
      if (!d.NextArg()) return d.ArgErr();
      transportName = d.Val();
      const std::string id = "http.reverse_proxy.transport." + transportName;
      lib::Result<std::shared_ptr<Module>> mod = ferniconfig::voviridod::UnmarshalModule(d, id);
      if (!mod) return mod.error();
      // The module is found by name alone, so its type has to be proved here. Otherwise a module
      // that cannot carry requests would get into the config.
      if (dynamic_cast<RoundTripper*>(mod->get()) == nullptr) {
        return d.Errf("module %s (%s) is not a RoundTripper", id, lib::DemangledTypeName(typeid(**mod)));
      }
      transport = *mod;
    } else if (sub.starts_with("health_")) {
      // Any name with this prefix is handed over, and readHealthSubdirective rejects the unknown
      // ones. A misspelled prefix such as "helth_uri" goes to the final branch instead.
      if (lib::Error err = readHealthSubdirective(d, sub, healthUpstreamSet)) return err;
    } else if (sub == "dynamic") {
      if (!DynamicUpstreamsRaw.empty()) return d.Err("dynamic upstreams already specified");
      if (!d.NextArg()) return d.ArgErr();
      const std::string name = d.Val();
      const std::string id = "http.reverse_proxy.upstreams." + name;
      lib::Result<std::shared_ptr<Module>> mod = ferniconfig::voviridod::UnmarshalModule(d, id);
      if (!mod) return mod.error();
      if (dynamic_cast<UpstreamSource*>(mod->get()) == nullptr) {
        return d.Errf("module %s (%s) is not an UpstreamSource", id, lib::DemangledTypeName(typeid(**mod)));
      }
      // Encoded at once, unlike the transport, because nothing after the block changes the source.
      // Its name is stored in the object under "source".
      std::optional<lib::json::RawJSON> raw = ferniconfig::JSONModuleObject(**mod, "source", name);
      if (!raw) return d.Errf("encoding module %s", id);
      DynamicUpstreamsRaw = std::move(*raw);
    } else {
      return d.Errf("unrecognized subdirective %s", sub);
    }
  }

  // The transport that https and h2c upstreams need.
  if ((commonScheme == "https" || commonScheme == "h2c") && !transport) {
    transport = std::make_shared<HTTPTransport>();
    transportName = "http";
  }
  if (transport) {
    if (auto* tt = dynamic_cast<TLSTransport*>(transport.get())) {
      if (commonScheme == "https" && !tt->TLSEnabled()) tt->EnableTLS();
      // This follows the step above so that TLS switched on by the scheme counts too. It only
      // warns; the Host header stays in the config.
      if (tt->TLSEnabled() && Headers && Headers->request) {
        auto host = Headers->request->set.find("Host");
        if (host != Headers->request->set.end() && !host->second.empty() &&
            (host->second[0] == "{upstream_hostport}" ||
             host->second[0] == "{http.reverse_proxy.upstream.hostport}")) {
          lib::log::Log().Named("voviridod").Warn(
              "Unnecessary header_up Host: the reverse proxy's default behavior is to pass the configured upstream "
              "address to the upstream when proxying to HTTPS");
        }
      }
      if (commonScheme == "http" && tt->TLSEnabled()) {
        return d.Err("upstream address scheme is HTTP but transport is configured for HTTP+TLS (HTTPS)");
      }
      if (commonScheme == "h2c") {
        if (auto* h2c = dynamic_cast<H2CTransport*>(transport.get())) h2c->EnableH2C();
      }
    } else if (commonScheme == "https") {
      return d.Errf("upstreams are configured for HTTPS but transport module does not support TLS: %s",
                    lib::DemangledTypeName(typeid(*transport)));
    }
    auto* ht = dynamic_cast<HTTPTransport*>(transport.get());
    // An HTTP transport with nothing set is left out, so "transport http" without options gives
    // the same config as no transport line. Another kind of transport is always written, since its
    // name alone carries meaning.
    if (ht == nullptr || !ht->IsEmpty()) {
      lib::Result<std::string> json = MarshalModule(*transport);
      if (!json) return json.error();
      std::string out = "{\"protocol\":" + lib::Sprintf("%q", transportName);
      // Splices the module's fields in after "protocol" by cutting its outer braces. For
      // {"tls":{}}, 10 characters long, the 8 inner ones are copied, giving
      // {"protocol":"http","tls":{}}. A bare {} has size 2 and is skipped, which avoids a trailing
      // comma.
      if (json->size() > 2) out += "," + json->substr(1, json->size() - 2);
      out += "}";
      TransportRaw = lib::json::RawJSON(std::move(out));
    }
  }
  return {};
}

// Must run after UnmarshalVoviridod on the same handler, because it works on the response lines
// and HandleResponses entries collected there.
lib::Error Handler::FinalizeUnmarshalVoviridod(ferniconfig::httpfernifile::Helper& h) {
  return responseLines.Finalize(h, HandleResponses);
}

}  // namespace ferni::fernihttp::reverseproxy
