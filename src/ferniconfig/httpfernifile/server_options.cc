/*
 * Turns `servers` options into settings on the HTTP servers a caller has built. Parsing and
 * applying are separate steps that meet in serverOptions: unmarshalVoviridodServerOptions reads
 * one option into a fresh set with the help of small argument readers, and applyServerOptions
 * later picks a set for each server, copies it over and re-keys the map. The readers share the
 * Dispenser's position, so the order of reads matters. Sets must arrive with the longest listener
 * address first, because the first match wins. Parsing stops at the first error, and applying
 * finishes its checks before it changes a server.
 */
#include "ferniconfig/httpfernifile/server_options.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "ferni/listener_wrapper.h"
#include "ferni/modules.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/log.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/byte_size.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using voviridod::Dispenser;

// typeid on a reference to a polymorphic class gives the dynamic type, so messages name the
// concrete module and not Module itself.
std::string typeName(const Module& m) { return lib::DemangledTypeName(typeid(m)); }

// The module named by the current token, read with its own arguments and
// block, as a JSON object whose inline key names it.
template <class Interface>
Result<lib::json::RawJSON> readModule(Dispenser& d, std::string_view ns, std::string_view inline_key,
                                      std::string_view what) {
  // The dispenser must already stand on the module's name. Namespace and name are joined with a
  // dot: `http.ip_sources` and `testranges` give `http.ip_sources.testranges`.
  std::string id(ns);
  id.append(".").append(d.Val());
  Result<std::shared_ptr<Module>> module = voviridod::UnmarshalModule(d, id);
  if (!module) return module.error();
  const Module& m = **module;
  // Being registered in the right namespace does not prove that a module has the right interface.
  // The cast goes sideways from Module to Interface and gives null when the concrete type lacks
  // it. This error is built without the dispenser, so it carries no file position.
  if (dynamic_cast<const Interface*>(&m) == nullptr)
    return lib::Errorf("module %s (%s) is not %s", id, typeName(m), what);
  std::vector<Warning> warnings;
  // An empty optional means the encoding failed, and the first warning, if there is one, supplies
  // the reason. On success the module's own fields and the inline key share one object, as in
  // {"args":["one"],"wrapper":"testwrap"}.
  std::optional<lib::json::RawJSON> raw = JSONModuleObject(m, inline_key, ModuleID(id).Name(), &warnings);
  if (!raw) return d.Errf("encoding module %s: %s", id, warnings.empty() ? "" : warnings.front().message);
  return std::move(*raw);
}

// Reads one module per entry of the block and keeps them in written order; a block without entries
// gives an empty list. The namespace also selects the interface to check: `ferni.listeners` asks
// for ListenerWrapper, and any other value for PacketConnWrapper.
Result<std::vector<lib::json::RawJSON>> readWrappers(Dispenser& d, std::string_view ns, std::string_view what) {
  std::vector<lib::json::RawJSON> out;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    Result<lib::json::RawJSON> raw = ns == "ferni.listeners"
                                         ? readModule<ListenerWrapper>(d, ns, "wrapper", what)
                                         : readModule<PacketConnWrapper>(d, ns, "wrapper", what);
    if (!raw) return raw.error();
    out.push_back(std::move(*raw));
  }
  return out;
}

// The first argument of the line as a duration; message words the failure.
Result<lib::Duration> durationArg(Dispenser& d, std::string_view message) {
  // Only one argument is taken, and a second one stays unread. Inside a block it then comes up as
  // the next option, so `read_body 1s 2s` fails on an unrecognized option '2s'.
  if (!d.NextArg()) return d.ArgErr();
  Result<lib::Duration> dur = lib::ParseDuration(d.Val());
  if (!dur) return d.Errf("%s: %v", message, dur.error());
  return *dur;
}

// Exactly one argument, as a byte size.
Result<int64_t> byteSizeArg(Dispenser& d, std::string_view message) {
  std::string text;
  if (!d.AllArgs(&text)) return d.ArgErr();
  Result<uint64_t> size = lib::ParseByteSize(text);
  if (!size) return d.Errf("%s: %v", message, size.error());
  // Sizes are parsed unsigned but stored signed. Anything above 2^63-1 is refused here, because
  // the cast below would turn it into a negative number.
  if (*size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return d.Errf("%s: %v", message, lib::ErrRange());
  return static_cast<int64_t>(*size);
}

// A duration and an optional minimum rate in bytes per second.
Error idleTimeoutArgs(Dispenser& d, std::string_view what, lib::Duration& timeout, int64_t& min_rate) {
  // All arguments of the line are taken at once, so a third one is an argument error here and does
  // not spill over into the next option.
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty() || args.size() > 2) return d.ArgErr();
  Result<lib::Duration> dur = lib::ParseDuration(args[0]);
  if (!dur) return d.Errf("parsing %s timeout duration: %v", what, dur.error());
  timeout = *dur;
  // With a single argument min_rate keeps the value the caller passed in, which is 0 in a fresh
  // set.
  if (args.size() == 2) {
    Result<int64_t> rate = lib::ParseInt(args[1], 10, 64);
    if (!rate) return d.Errf("parsing %s min_rate bytes/second: %v", what, rate.error());
    min_rate = *rate;
  }
  return {};
}

// Fills only the fields whose options appear, so the others keep their defaults. Each branch has
// to consume its own arguments before the loop asks for the next option.
Error parseTimeouts(Dispenser& d, serverOptions& so) {
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string line = d.Val();
    // A placeholder value that the duration branches overwrite. They assign inside the condition,
    // so one variable serves both the failure test and the result.
    Result<lib::Duration> dur = lib::Duration();
    if (line == "read_body") {
      if (!(dur = durationArg(d, "parsing read_body timeout duration"))) return dur.error();
      so.ReadTimeout = *dur;
    } else if (line == "read_header") {
      if (!(dur = durationArg(d, "parsing read_header timeout duration"))) return dur.error();
      so.ReadHeaderTimeout = *dur;
    } else if (line == "read_body_idle") {
      if (Error err = idleTimeoutArgs(d, "read_body_idle", so.ReadIdleTimeout, so.ReadMinRate)) return err;
    } else if (line == "write") {
      if (!(dur = durationArg(d, "parsing write timeout duration"))) return dur.error();
      so.WriteTimeout = *dur;
    } else if (line == "write_idle") {
      if (Error err = idleTimeoutArgs(d, "write_idle", so.WriteIdleTimeout, so.WriteMinRate)) return err;
    } else if (line == "write_max_chunk") {
      Result<int64_t> size = byteSizeArg(d, "parsing write_max_chunk");
      if (!size) return size.error();
      so.MaxWriteChunk = *size;
    } else if (line == "idle") {
      if (!(dur = durationArg(d, "parsing idle timeout duration"))) return dur.error();
      so.IdleTimeout = *dur;
    } else {
      return d.Errf("unrecognized timeouts option '%s'", line);
    }
  }
  return {};
}

// A nested block where the line allows none.
bool opensBlock(Dispenser& d) { return d.NextBlock(d.Nesting()); }

}  // namespace

// The set is built locally and returned only once the whole option has been read, so a failure
// hands back no half-filled set.
Result<serverOptions> unmarshalVoviridodServerOptions(Dispenser& d) {
  serverOptions so;
  d.Next();  // the option's name
  // The address is optional, but a second argument is an error: `servers :443 :80` fails. It is
  // read before the block, so the check under `name` works wherever that line stands in the block.
  if (d.NextArg()) {
    so.ListenerAddress = d.Val();
    if (d.NextArg()) return d.ArgErr();
  }

  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    // A copy, because several branches compare sub again after reading arguments has moved the
    // dispenser on.
    const std::string sub = d.Val();
    Result<lib::Duration> dur = lib::Duration();
    if (sub == "name") {
      if (so.ListenerAddress.empty()) return d.Err("cannot set a name for a server without a listener address");
      if (!d.NextArg()) return d.ArgErr();
      so.Name = d.Val();
    } else if (sub == "listener_wrappers") {
      auto wrappers = readWrappers(d, "ferni.listeners", "a listener wrapper");
      if (!wrappers) return wrappers.error();
      so.ListenerWrappersRaw = std::move(*wrappers);
    } else if (sub == "packet_conn_wrappers") {
      auto wrappers = readWrappers(d, "ferni.packetconns", "a packet conn wrapper");
      if (!wrappers) return wrappers.error();
      so.PacketConnWrappersRaw = std::move(*wrappers);
    } else if (sub == "timeouts") {
      if (Error err = parseTimeouts(d, so)) return err;
    } else if (sub == "keepalive_interval") {
      if (!(dur = durationArg(d, "parsing keepalive interval duration"))) return dur.error();
      so.KeepAliveInterval = *dur;
    } else if (sub == "keepalive_idle") {
      if (!(dur = durationArg(d, "parsing keepalive idle duration"))) return dur.error();
      so.KeepAliveIdle = *dur;
    } else if (sub == "keepalive_count") {
      if (!d.NextArg()) return d.ArgErr();
      // The bit size of 32 makes ParseInt refuse what an int cannot hold, such as 2147483648, so
      // the cast below loses nothing.
      Result<int64_t> n = lib::ParseInt(d.Val(), 10, 32);
      if (!n) return d.Errf("parsing keepalive count int: %v", n.error());
      so.KeepAliveCount = static_cast<int>(*n);
    } else if (sub == "max_header_size") {
      Result<int64_t> size = byteSizeArg(d, "parsing max_header_size");
      if (!size) return size.error();
      so.MaxHeaderBytes = *size;
    } else if (sub == "enable_full_duplex" || sub == "log_credentials" || sub == "trusted_proxies_strict" ||
               sub == "trusted_proxies_unix" || sub == "trace") {
      // These flags are switched on by being present and take no value, so even `trace on` is an
      // error.
      if (d.NextArg()) return d.ArgErr();
      if (sub == "enable_full_duplex") so.EnableFullDuplex = true;
      else if (sub == "log_credentials") so.ShouldLogCredentials = true;
      else if (sub == "trusted_proxies_strict") so.TrustedProxiesStrict = 1;
      else if (sub == "trusted_proxies_unix") so.TrustedProxiesUnix = true;
      else so.Trace = true;
    } else if (sub == "protocols") {
      // Repeated lines add up: `protocols h1 h2` followed by `protocols h3` gives h1, h2, h3. The
      // duplicate check therefore looks at the whole list so far and not just at this line.
      for (const std::string& proto : d.RemainingArgs()) {
        if (proto != "h1" && proto != "h2" && proto != "h2c" && proto != "h3")
          return d.Errf("unknown protocol '%s': expected h1, h2, h2c, or h3", proto);
        if (std::find(so.Protocols.begin(), so.Protocols.end(), proto) != so.Protocols.end())
          return d.Errf("protocol %s specified more than once", proto);
        so.Protocols.push_back(proto);
      }
      // opensBlock steps onto the first token inside the block, so the error for `protocols h1 {
      // h2 }` names 'h2'.
      if (opensBlock(d)) return d.ArgErr();
    } else if (sub == "strict_sni_host") {
      // The bare option means true. Only the spelled-out `insecure_off` stores false, which the
      // optional keeps apart from an option that was not given; a plain `off` is refused.
      so.StrictSNIHost = true;
      if (d.NextArg()) {
        if (d.Val() == "insecure_off") so.StrictSNIHost = false;
        else if (d.Val() != "on")
          return d.Errf("strict_sni_host only supports 'on' or 'insecure_off', got '%s'", d.Val());
      }
    } else if (sub == "trusted_proxies") {
      // NextArg moves onto the module's name, where readModule expects the dispenser to stand.
      if (!d.NextArg()) return d.Err("trusted_proxies expects an IP range source module name as its first argument");
      Result<lib::json::RawJSON> raw =
          readModule<fernihttp::IPRangeSource>(d, "http.ip_sources", "source", "an IP range source");
      if (!raw) return raw.error();
      so.TrustedProxiesRaw = std::move(*raw);
    } else if (sub == "client_ip_headers") {
      for (const std::string& header : d.RemainingArgs()) {
        if (std::find(so.ClientIPHeaders.begin(), so.ClientIPHeaders.end(), header) != so.ClientIPHeaders.end())
          return d.Errf("client IP header %s specified more than once", header);
        so.ClientIPHeaders.push_back(header);
      }
      if (opensBlock(d)) return d.ArgErr();
    } else if (sub == "expected_underscore_headers" || sub == "expected_dot_headers") {
      // Unlike client_ip_headers, a later line replaces an earlier one: `A_B` and then `C_D E_F`
      // leaves only C_D and E_F.
      std::vector<std::string> headers = d.RemainingArgs();
      if (headers.empty()) return d.ArgErr();
      (sub == "expected_underscore_headers" ? so.ExpectedUnderscoreHeaders : so.ExpectedDotHeaders) =
          std::move(headers);
    } else if (sub == "metrics") {
      voviridod::logWarning("",
                            "The nested 'metrics' option inside `servers` is deprecated and will be removed in the "
                            "next major version. Use the global 'metrics' option instead.");
      // Created before the block is read, so a bare `metrics` still yields an object, written as
      // {"metrics":{}}.
      so.Metrics = std::make_shared<fernihttp::Metrics>();
      for (int inner = d.Nesting(); d.NextBlock(inner);) {
        if (d.Val() != "per_host") return d.Errf("unrecognized metrics option '%s'", d.Val());
        so.Metrics->per_host = true;
      }
    } else if (sub == "0rtt") {
      if (!d.NextArg()) return d.ArgErr();
      if (d.Val() != "off") return d.Errf("unsupported 0rtt argument '%s' (only 'off' is supported)", d.Val());
      // Only false can be written here. Without the option the optional stays empty, and the
      // server's field is left unset.
      so.Allow0RTT = false;
    } else {
      return d.Errf("unrecognized servers option '%s'", sub);
    }
  }
  return so;
}

namespace {

// Overwrites the server's fields even where the set holds defaults, so earlier values, such as
// listener wrappers, are cleared. The log settings are the exception, as they are only ever
// switched on. The set is copied from and not moved, because several servers may take the same
// one.
void apply(const serverOptions& so, fernihttp::Server& srv) {
  srv.listener_wrappers_raw = so.ListenerWrappersRaw;
  srv.packet_conn_wrappers_raw = so.PacketConnWrappersRaw;
  srv.read_timeout = so.ReadTimeout;
  srv.read_header_timeout = so.ReadHeaderTimeout;
  srv.read_idle_timeout = so.ReadIdleTimeout;
  srv.read_min_rate = so.ReadMinRate;
  srv.write_timeout = so.WriteTimeout;
  srv.write_idle_timeout = so.WriteIdleTimeout;
  srv.write_min_rate = so.WriteMinRate;
  srv.max_write_chunk = so.MaxWriteChunk;
  srv.idle_timeout = so.IdleTimeout;
  srv.keepalive_interval = so.KeepAliveInterval;
  srv.keepalive_idle = so.KeepAliveIdle;
  srv.keepalive_count = so.KeepAliveCount;
  srv.max_header_bytes = so.MaxHeaderBytes;
  srv.enable_full_duplex = so.EnableFullDuplex;
  srv.expected_underscore_headers = so.ExpectedUnderscoreHeaders;
  srv.expected_dot_headers = so.ExpectedDotHeaders;
  srv.protocols = so.Protocols;
  srv.strict_sni_host = so.StrictSNIHost;
  srv.trusted_proxies_raw = so.TrustedProxiesRaw;
  // An empty list becomes an unset optional, so the server does not end up with a list that is
  // present but empty.
  srv.client_ip_headers.reset();
  if (!so.ClientIPHeaders.empty()) srv.client_ip_headers = so.ClientIPHeaders;
  srv.trusted_proxies_strict = so.TrustedProxiesStrict;
  srv.trusted_proxies_unix = so.TrustedProxiesUnix;
  srv.metrics = so.Metrics;
  srv.allow_0rtt = so.Allow0RTT;
  if (so.ShouldLogCredentials) {
    // Creates the log settings only where there are none, so existing ones keep their other
    // fields.
    if (!srv.logs) srv.logs.emplace();
    srv.logs->should_log_credentials = true;
  }
  if (so.Trace) {
    if (!srv.logs) srv.logs.emplace();
    srv.logs->trace = true;
  }
}

}  // namespace

Error applyServerOptions(ServerMap& servers, const Options& options, std::vector<Warning>* /*warnings*/) {
  auto it = options.find("servers");
  if (it == options.end()) return {};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and that is
  // treated like a missing option.
  const auto* sets = std::any_cast<std::vector<serverOptions>>(&it->second);
  if (!sets) return {};

  std::set<std::string, std::less<>> names;
  for (const serverOptions& so : *sets) {
    // Unnamed sets are skipped, since any number of them may occur. Names are compared even if no
    // server ends up taking the set.
    if (!so.Name.empty() && !names.insert(so.Name).second)
      return lib::Errorf("cannot use duplicate server name '%s'", so.Name);
  }

  // Which set each server takes, and the key it ends up under.
  std::vector<std::pair<ServerMap::iterator, const serverOptions*>> applying;
  std::map<std::string, std::string, std::less<>> new_keys;  // new key -> old key
  for (auto srv = servers.begin(); srv != servers.end(); ++srv) {
    const serverOptions* chosen = nullptr;
    for (const serverOptions& so : *sets) {
      const std::vector<std::string>& listen = srv->second->listen;
      // The first match ends the search. An empty address matches every server, so a set without
      // one must come after the sets with an address.
      if (so.ListenerAddress.empty() || std::find(listen.begin(), listen.end(), so.ListenerAddress) != listen.end()) {
        chosen = &so;
        break;
      }
    }
    if (chosen) applying.emplace_back(srv, chosen);
    const std::string key = chosen && !chosen->Name.empty() ? chosen->Name : srv->first;
    // emplace leaves an existing entry alone and returns it, so the message can name both servers.
    // If srv0 is to become srv1 while srv1 keeps its name, the second emplace finds srv1 -> srv0.
    // Two servers that take the same named set collide in the same way.
    auto [taken, fresh] = new_keys.emplace(key, srv->first);
    // Renaming onto a name another server keeps would lose one of them.
    if (!fresh) return lib::Errorf("servers '%s' and '%s' would both be named '%s'", taken->second, srv->first, key);
  }

  ServerMap renamed;
  // This has to run before the moves below, which leave null pointers behind in the old map.
  for (auto& [srv, so] : applying) apply(*so, *srv->second);
  // Filling a separate map lets names change hands: with srv2 -> srv1 and srv1 -> web, writing
  // into the old map could overwrite srv1 before it had moved.
  for (const auto& [new_key, old_key] : new_keys) renamed.emplace(new_key, std::move(servers.at(old_key)));
  servers = std::move(renamed);
  return {};
}

}  // namespace ferni::ferniconfig::httpfernifile
