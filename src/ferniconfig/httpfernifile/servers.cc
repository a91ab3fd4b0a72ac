/*
 * Builds one HTTP server for each pairing of listener addresses with site blocks.
 * serversFromPairings reads the options common to the servers into a ServerBuild, runs buildServer
 * on each pairing and then applies the per-listener options to the finished map. buildServer
 * rejects clashing addresses, sorts the blocks by how specific they are, and lets each block add
 * its TLS policies, wrappers, routes and log names. The client-authentication carve-out, the
 * closing catch-all policy and the consolidation follow the block loop because they need the
 * complete policy list. The sorting changes the caller's pairings.
 */
#include "ferniconfig/httpfernifile/servers.h"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "ferni/listener_wrapper.h"
#include "ferni/modules.h"
#include "ferniconfig/httpfernifile/connection_policies.h"
#include "ferniconfig/httpfernifile/log_directives.h"
#include "ferniconfig/httpfernifile/named_matchers.h"
#include "ferniconfig/httpfernifile/server_options.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/net/host_port.h"
#include "modules/fernitls/connpolicy.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using fernitls::ConnectionPolicies;
using fernitls::ConnectionPolicy;
namespace log = lib::log;

// The server's "automatic_https" member.
struct AutoHTTPSConfig {
  // Set by the "off" flag. buildServer then no longer counts on automatic HTTPS to add a
  // connection policy.
  bool disable = false;
  bool disable_redirects = false;
  bool disable_certificates = false;
  std::vector<std::string> skip;
  std::vector<std::string> skip_certificates;
  bool ignore_loaded_certificates = false;
};
FERNI_JSON_FIELDS(AutoHTTPSConfig, (disable, "disable", omitempty), (disable_redirects, "disable_redirects", omitempty),
                  (disable_certificates, "disable_certificates", omitempty), (skip, "skip", omitempty),
                  (skip_certificates, "skip_certificates", omitempty),
                  (ignore_loaded_certificates, "ignore_loaded_certificates", omitempty));

// The default logger of the moment (it changes when a configuration loads).
log::Logger adapterLogger() { return log::Log().Named("voviridod"); }

// Null when the option is absent or holds any type other than T. The pointer refers to the value
// inside options.
template <class T>
const T* optionAs(const Options& options, std::string_view name) {
  auto it = options.find(name);
  return it == options.end() ? nullptr : std::any_cast<T>(&it->second);
}

// A string option; a value of another type warns and counts as empty.
std::string stringOption(const Options& options, std::string_view name, std::vector<Warning>* warnings) {
  // An absent option is empty as well, but gives no warning.
  auto it = options.find(name);
  if (it == options.end()) return "";
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  if (warnings) warnings->push_back(Warning{.message = "not a string type"});
  return "";
}

// The key tokens as the error messages print them: a list of token records.
std::string keysText(const std::vector<voviridod::Token>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); i++) {
    const voviridod::Token& t = keys[i];
    if (i) out += " ";
    out += lib::Sprintf("{%s [%s] %d %s %d %s %s}", t.file, t.imports.join(" "), t.line, t.text,
                        static_cast<int>(t.was_quoted), t.heredoc_marker, t.snippet_name);
  }
  return out + "]";
}

// Gives the JSON array that serves as the "sni" matcher, for example ["a.example","b.example"].
// The order is kept as given, so callers sort first to get stable output. If marshalling fails,
// the result is empty JSON.
lib::json::RawJSON sniMatcher(const std::vector<std::string>& names) {
  Result<std::string> json = lib::json::Marshal(names);
  return json.ok() ? lib::json::RawJSON(std::move(*json)) : lib::json::RawJSON();
}

// The host of a log host: without its port and brackets.
std::string hostPart(const std::string& text) {
  // "a.example:8443" gives "a.example" and "[::1]:443" gives "::1". Text that does not split into
  // host and port is returned as it is.
  if (Result<lib::net::HostPort> hp = lib::net::SplitHostPort(text); hp.ok()) return hp->host;
  return text;
}

// How specific a block's addresses are, for ordering the blocks of a server.
struct SiteRank {
  // Specificity of the block's most specific host; 0 sends the block to the end of the order.
  int host_specificity = 0;
  // Length of the path with the highest specificity, which need not be the longest path.
  size_t path_length = 0;
  // True as soon as one address has no host or a "*" in it, even if the most specific host has
  // none.
  bool wild = false;
};

// Host and path are picked independently, so they may come from different addresses of the block.
// On a tie the earlier address stays, because the comparisons are strict. The have_ flags let the
// first address count whatever its specificity is.
SiteRank rankOf(const serverBlock& sb) {
  SiteRank r;
  std::string host, path;
  int best_host = 0, best_path = 0;
  bool have_host = false, have_path = false;
  for (const Address& a : sb.parsedKeys) {
    const int hs = specificity(a.Host);
    if (!have_host || hs > best_host) {
      best_host = hs;
      host = a.Host;
      have_host = true;
    }
    const int ps = specificity(a.Path);
    if (!have_path || ps > best_path) {
      best_path = ps;
      path = a.Path;
      have_path = true;
    }
    if (a.Host.empty() || lib::Contains(a.Host, "*")) r.wild = true;
  }
  r.host_specificity = specificity(host);
  r.path_length = path.size();
  return r;
}

// Site order: blocks with a host of some specificity first, those without
// wildcards before those with, then by decreasing host specificity and
// decreasing path length. Blocks whose host has no specificity come last, in
// the order they had.
bool siteBefore(const SiteRank& a, const SiteRank& b) {
  // A block without wildcards and host specificity 5 goes before a wildcard block with 9, because
  // the wildcard test comes first. Equal ranks give false both ways, as std::stable_sort requires,
  // and so keep their order.
  const bool a_none = a.host_specificity == 0, b_none = b.host_specificity == 0;
  if (a_none || b_none) return !a_none && b_none;
  if (a.wild != b.wild) return !a.wild;
  if (a.host_specificity != b.host_specificity) return a.host_specificity > b.host_specificity;
  return a.path_length > b.path_length;
}

// The first route of a subroute has matchers.
bool firstRouteHasMatchers(const ConfigValue& v) {
  // Accepts a subroute held by pointer or by value. Anything else, or a subroute without routes,
  // counts as unmatched and so sorts behind the matched error routes.
  const Subroute* sr = nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<Subroute>>(&v.Value)) sr = p->get();
  if (!sr) sr = std::any_cast<Subroute>(&v.Value);
  return sr && !sr->routes.empty() && !sr->routes.front().match.empty();
}

// The result points into v or to the object v shares, so it must not outlive v. It is null when v
// holds neither form or a null pointer.
const Subroute* subrouteValue(const ConfigValue& v) {
  if (const auto* p = std::any_cast<std::shared_ptr<Subroute>>(&v.Value)) return p->get();
  return std::any_cast<Subroute>(&v.Value);
}

// What the servers of one run have in common. It holds references to the caller's options and
// counter, so it must not outlive the serversFromPairings call. The counter runs on from one
// server to the next.
struct ServerBuild {
  const Options& options;
  std::vector<Warning>* warnings;
  Counter& counter;
  // An empty SNI name means that the option is not set. The ports are kept as text because they
  // are compared with the Port of parsed addresses.
  std::string default_sni, fallback_sni, http_port, https_port;
  std::vector<std::string> auto_https;
};

// The client-authentication carve-out: names of plain SNI policies that a
// wildcard of a client-authentication policy covers get a copy of that
// policy without client authentication in front of it.
void carveOutClientAuth(fernihttp::Server& srv, const std::vector<std::shared_ptr<ConnectionPolicy>>& plain,
                        std::vector<Warning>* warnings) {
  // With a client-authentication policy for "*.example" at position 0 and a plain policy for
  // "a.example", the result is a copy for "a.example" at 0 and the wildcard policy at 1. The copy
  // in front keeps the wildcard policy from claiming that name.
  ConnectionPolicies& policies = srv.tls_connection_policies;
  // Fixed before anything is inserted: wildcards and carve are indexed like the original policy
  // list.
  const size_t n = policies.size();
  std::vector<std::vector<std::string>> wildcards(n), carve(n);
  for (size_t k = 0; k < n; k++) {
    // Policies without client authentication keep an empty wildcard list, so they cover no name
    // below.
    if (!policies[k]->client_authentication) continue;
    if (std::optional<std::vector<std::string>> names =
            sniNames(*policies[k], "of existing connection policy ", warnings)) {
      for (const std::string& name : *names)
        if (lib::Contains(name, "*")) wildcards[k].push_back(name);
    }
  }
  // The plain policies supply only their names and are not added to the server themselves.
  for (const std::shared_ptr<ConnectionPolicy>& p : plain) {
    std::optional<std::vector<std::string>> names = sniNames(*p, "", warnings);
    if (!names) continue;
    for (const std::string& name : *names) {
      for (size_t k = 0; k < n; k++) {
        const bool covered = std::any_of(wildcards[k].begin(), wildcards[k].end(),
                                         [&](const std::string& w) { return matchWildcard(name, w); });
        // The first covering policy takes the name and the search stops, so a name leads to at
        // most one copy.
        if (covered) {
          carve[k].push_back(name);
          break;
        }
      }
    }
  }
  // Runs from the back, since an insertion at k shifts only positions that are already done. The
  // test k-- > 0 also suits the unsigned index: n = 2 visits 1 and 0, and n = 0 visits nothing.
  for (size_t k = n; k-- > 0;) {
    if (carve[k].empty()) continue;
    std::vector<std::string>& names = carve[k];
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto copy = std::make_shared<ConnectionPolicy>();
    *copy = *policies[k];
    // Only the copy loses client authentication; the wildcard policy keeps its own. The matchers
    // are replaced as a whole, so the copy matches by the carved names alone.
    copy->client_authentication.reset();
    copy->match_raw = {{"sni", sniMatcher(names)}};
    policies.insert(policies.begin() + static_cast<std::ptrdiff_t>(k), std::move(copy));
  }
}

// Reorders the blocks of pairing in place. The index serves only the message of a failed
// consolidation.
Result<std::shared_ptr<fernihttp::Server>> buildServer(ServerBuild& b, sbAddrAssociation& pairing, size_t index) {
  std::vector<serverBlock>& blocks = pairing.serverBlocks;
  auto srv = std::make_shared<fernihttp::Server>();

  // Two blocks on the same listeners may not claim the same address.
  for (size_t i = 0; i < blocks.size(); i++) {
    for (const voviridod::Token& key : blocks[i].block.keys) {
      // Compares the key texts exactly as written, and only between different blocks; keys within
      // one block are not compared with each other.
      for (size_t j = 0; j < blocks.size(); j++) {
        if (j == i) continue;
        for (const voviridod::Token& other : blocks[j].block.keys)
          if (other.text == key.text) return lib::Errorf("ambiguous site definition: %s", key.text);
      }
    }
  }

  bool any_protocols = false;
  // Runs parallel to srv->listen, with an empty entry for an address that names no protocol.
  // Addresses ":443" with {"h1"} and ":80" with {""} give [["h1"], none]. If no address names a
  // protocol, the list is left unset.
  std::vector<std::optional<std::vector<std::string>>> listen_protocols;
  for (const addressWithProtocols& awp : pairing.addressesWithProtocols) {
    srv->listen.push_back(awp.address);
    const bool named = std::any_of(awp.protocols.begin(), awp.protocols.end(),
                                   [](const std::string& p) { return !p.empty(); });
    if (named) {
      listen_protocols.emplace_back(awp.protocols);
      any_protocols = true;
    } else {
      listen_protocols.emplace_back(std::nullopt);
    }
  }
  if (any_protocols) srv->listen_protocols = std::move(listen_protocols);

  // Created only when a flag or a skipped host needs it, so that otherwise the server gets no
  // automatic_https member. Flags other than the four below are passed over.
  std::optional<AutoHTTPSConfig> auto_https;
  for (const std::string& flag : b.auto_https) {
    bool AutoHTTPSConfig::*member = nullptr;
    if (flag == "off") member = &AutoHTTPSConfig::disable;
    if (flag == "disable_redirects") member = &AutoHTTPSConfig::disable_redirects;
    if (flag == "disable_certs") member = &AutoHTTPSConfig::disable_certificates;
    if (flag == "ignore_loaded_certs") member = &AutoHTTPSConfig::ignore_loaded_certificates;
    if (!member) continue;
    if (!auto_https) auto_https.emplace();
    (*auto_https).*member = true;
  }

  for (const serverBlock& sb : blocks) {
    for (const Address& addr : sb.parsedKeys) {
      // Only a warning: the path still counts when the blocks are ranked below.
      if (addr.Path.empty()) continue;
      adapterLogger().Warn("Using a path in a site address is deprecated; please use the 'handle' directive instead",
                           log::String("address", addr.String()));
    }
  }

  {
    // Indices are sorted instead of the blocks, because ranks stays in the original order and the
    // comparison looks ranks up by original position. An order of {2, 0, 1} makes block 2 the
    // first, and each block is then moved once.
    std::vector<SiteRank> ranks;
    for (const serverBlock& sb : blocks) ranks.push_back(rankOf(sb));
    std::vector<size_t> order(blocks.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t c) { return siteBefore(ranks[a], ranks[c]); });
    std::vector<serverBlock> sorted;
    sorted.reserve(blocks.size());
    for (size_t i : order) sorted.push_back(std::move(blocks[i]));
    blocks = std::move(sorted);
  }

  // last_policy_catch_all follows the policy added most recently, so a matched policy after a
  // catch-all clears it again.
  bool tls_requested = false, last_policy_catch_all = false;
  // Starts out true unless automatic HTTPS is off. A single address that does not qualify in the
  // block loop clears it for the whole server.
  bool auto_https_adds_policy = !(auto_https && auto_https->disable);
  // Policies with host names but no settings of their own. They matter only to the carve-out and
  // are not emitted as such.
  std::vector<std::shared_ptr<ConnectionPolicy>> plain_sni_policies;

  // Created before the loop so that a block without custom_log can enter the skip lists even if it
  // comes before the first block that has one.
  if (std::any_of(blocks.begin(), blocks.end(), [](const serverBlock& sb) { return sb.has("custom_log"); }))
    srv->logs.emplace();

  const NamedRouteMap* named_routes = optionAs<NamedRouteMap>(b.options, "named_routes");
  const NamedRouteInvokes* invokes = optionAs<NamedRouteInvokes>(b.options, "named_route_invokes");
  for (const serverBlock& sb : blocks) {
    const std::vector<ConfigValue>* values = sb.values("named_route");
    if (!values) continue;
    for (const ConfigValue& cv : *values) {
      const auto* first = std::any_cast<std::string>(&cv.Value);
      if (!first) continue;
      // Follows invocations breadth first, so routes that are invoked only by other named routes
      // are included too.
      std::deque<std::string> queue{*first};
      while (!queue.empty()) {
        std::string name = std::move(queue.front());
        queue.pop_front();
        // Besides saving work, this ends cycles: if A invokes B and B invokes A, the second A is
        // dropped from the queue.
        if (srv->named_routes.contains(name)) continue;
        auto route = named_routes ? named_routes->find(name) : NamedRouteMap::const_iterator();
        // The null test on named_routes must stay first, as the iterator is only a
        // default-constructed placeholder in that case. A null route pointer counts as undefined.
        if (!named_routes || route == named_routes->end() || !route->second)
          return lib::Errorf("cannot invoke named route '%s', which was not defined", name);
        srv->named_routes[name] = *route->second;
        if (invokes) {
          if (auto more = invokes->find(name); more != invokes->end())
            queue.insert(queue.end(), more->second.begin(), more->second.end());
        }
      }
    }
  }

  const std::vector<std::string> order = directiveOrderFor(&b.options);

  for (serverBlock& sb : blocks) {
    Result<fernihttp::RawMatcherSets> matcher_sets = compileEncodedMatcherSets(sb);
    if (!matcher_sets.ok())
      return lib::Errorf("server block %s: compiling matcher sets: %v", keysText(sb.block.keys), matcher_sets.error());

    // May gain an empty name in the policy loop below, which later uses of hosts then see.
    std::vector<std::string> hosts = sb.hostsFromKeys(false);
    for (const std::string& h : hosts) {
      if (h != "0.0.0.0" && h != "::") continue;
      adapterLogger().Warn(
          "Site block has an unspecified IP address which only matches requests having that Host header; you "
          "probably want the 'bind' directive to configure the socket",
          log::String("address", h));
    }

    // Taken before the policy loop adds to hosts, so it holds just the names from the site's keys.
    std::set<std::string> forced_names;
    if (sb.has("tls.force_automate")) forced_names.insert(hosts.begin(), hosts.end());

    if (const std::vector<ConfigValue>* policies = sb.values("tls.connection_policy")) {
      for (const ConfigValue& cv : *policies) {
        const auto* policy = std::any_cast<std::shared_ptr<ConnectionPolicy>>(&cv.Value);
        if (!policy || !*policy) continue;
        // Matchers and SNI names are written into the policy below, so a clone keeps the value in
        // the pile unchanged.
        Result<std::shared_ptr<ConnectionPolicy>> cloned = cloneConnectionPolicy(**policy);
        if (!cloned.ok()) return lib::Errorf("cloning TLS connection policy: %v", cloned.error());
        std::shared_ptr<ConnectionPolicy> cp = std::move(*cloned);

        // A host equal to the default or fallback SNI makes the policy match the empty server name
        // too. With default_sni "a.example" and hosts {"a.example"}, the sorted matcher is {"",
        // "a.example"} and the policy carries that default. Only the first hit counts, and the
        // break comes right after the vector has grown.
        for (size_t h = 0, n = hosts.size(); h < n; h++) {
          if (hosts[h] == b.default_sni) {
            hosts.push_back("");
            cp->default_sni = b.default_sni;
            break;
          }
          if (hosts[h] == b.fallback_sni) {
            hosts.push_back("");
            cp->fallback_sni = b.fallback_sni;
            break;
          }
        }
        if (!hosts.empty()) {
          std::sort(hosts.begin(), hosts.end());
          cp->match_raw = {{"sni", sniMatcher(hosts)}};
        } else {
          // Without hosts the policy has no matcher and applies to any name, so it carries both
          // SNI settings itself.
          cp->default_sni = b.default_sni;
          cp->fallback_sni = b.fallback_sni;
        }

        // A policy without settings stays out of the server's list unless one of its hosts is
        // under tls.force_automate. If it has hosts, it then goes to the plain policies instead.
        const bool forced = std::any_of(hosts.begin(), hosts.end(),
                                        [&](const std::string& h) { return forced_names.contains(h); });
        if (!cp->SettingsEmpty() || forced) {
          srv->tls_connection_policies.push_back(cp);
          last_policy_catch_all = hosts.empty();
        } else if (!hosts.empty()) {
          plain_sni_policies.push_back(cp);
        }
      }
    } else {
      // A site without a connection policy still offers its names to the carve-out. Wildcards and
      // empty names are left out, so the policy lists concrete hosts only.
      std::vector<std::string> names;
      for (const std::string& h : hosts)
        if (!h.empty() && !lib::Contains(h, "*")) names.push_back(h);
      if (!names.empty()) {
        std::sort(names.begin(), names.end());
        auto cp = std::make_shared<ConnectionPolicy>();
        cp->match_raw = {{"sni", sniMatcher(names)}};
        plain_sni_policies.push_back(std::move(cp));
      }
    }

    const bool has_tls_policies = sb.has("tls.connection_policy");
    for (const Address& addr : sb.parsedKeys) {
      if (listenersUseAnyPortOtherThan(srv->listen, b.http_port) && addr.Scheme == "http" && !addr.Host.empty()) {
        if (!auto_https) auto_https.emplace();
        std::vector<std::string>& skip = auto_https->skip;
        if (std::find(skip.begin(), skip.end(), addr.Host) == skip.end()) skip.push_back(addr.Host);
      }
      const bool skipped =
          auto_https && std::find(auto_https->skip.begin(), auto_https->skip.end(), addr.Host) != auto_https->skip.end();
      // An address without a scheme wants TLS if its block has a connection policy, or if it names
      // a host that is not skipped. Next, https requests TLS in any case and http does not, while
      // the others must also be off the HTTP port.
      const bool wants_tls = has_tls_policies || (!addr.Host.empty() && (!auto_https || !skipped));
      if (addr.Scheme == "https" || (addr.Scheme != "http" && addr.Port != b.http_port && wants_tls))
        tls_requested = true;
      // With ports 80 and 443, "a.example:8080" leaves the flag alone, since it has a host and is
      // off port 80. ":8080" and "a.example:80" both clear it.
      if (!(addr.Port == b.https_port || (addr.Port != b.http_port && !addr.Host.empty())))
        auto_https_adds_policy = false;
    }

    // Wrappers keep the order in which the directives gave them. A value of another type, a null
    // module or a module without the ListenerWrapper interface ends the build with an error.
    if (const std::vector<ConfigValue>* wrappers = sb.values("listener_wrapper")) {
      for (const ConfigValue& cv : *wrappers) {
        const auto* module = std::any_cast<std::shared_ptr<Module>>(&cv.Value);
        if (!module || !*module || !dynamic_cast<const ListenerWrapper*>(module->get()))
          return lib::Error(
              "config for a listener wrapper did not provide a value that implements ferni.ListenerWrapper");
        if (std::optional<lib::json::RawJSON> json =
                JSONModuleObject(**module, "wrapper", (*module)->FerniModule().ID.Name(), b.warnings))
          srv->listener_wrappers_raw.push_back(std::move(*json));
      }
    }
    // Handled like the listener wrappers, but checked against PacketConnWrapper.
    if (const std::vector<ConfigValue>* wrappers = sb.values("packet_conn_wrapper")) {
      for (const ConfigValue& cv : *wrappers) {
        const auto* module = std::any_cast<std::shared_ptr<Module>>(&cv.Value);
        if (!module || !*module || !dynamic_cast<const PacketConnWrapper*>(module->get()))
          return lib::Error(
              "config for a packet conn wrapper did not provide a value that implements ferni.PacketConnWrapper");
        if (std::optional<lib::json::RawJSON> json =
                JSONModuleObject(**module, "wrapper", (*module)->FerniModule().ID.Name(), b.warnings))
          srv->packet_conn_wrappers_raw.push_back(std::move(*json));
      }
    }

    // A site without routes takes the same path with an empty list, so its host still gets a
    // route.
    std::vector<ConfigValue> route_values;
    if (const std::vector<ConfigValue>* routes = sb.values("route")) route_values = *routes;
    Result<Subroute> subroute = buildSubroute(route_values, b.counter, &order);
    if (!subroute.ok()) return subroute.error();
    appendSubrouteToRouteList(srv->routes, *subroute, *matcher_sets, pairing, b.warnings);

    // srv->errors is created with the first block that has error routes, so other servers go
    // without it.
    if (const std::vector<ConfigValue>* error_routes = sb.values("error_route")) {
      if (!srv->errors) srv->errors.emplace();
      std::vector<const ConfigValue*> sorted;
      for (const ConfigValue& cv : *error_routes) sorted.push_back(&cv);
      // Matched error routes go before unmatched ones, which would otherwise catch the errors
      // first. The order unmatched, A, B becomes A, B, unmatched; the stable sort keeps A before
      // B.
      std::stable_sort(sorted.begin(), sorted.end(), [](const ConfigValue* a, const ConfigValue* c) {
        return firstRouteHasMatchers(*a) && !firstRouteHasMatchers(*c);
      });
      // The subroutes are joined into one, so the block's host and path matchers are applied once
      // around all its error routes.
      Subroute all;
      for (const ConfigValue* cv : sorted) {
        if (const Subroute* sr = subrouteValue(*cv))
          all.routes.insert(all.routes.end(), sr->routes.begin(), sr->routes.end());
      }
      appendSubrouteToRouteList(srv->errors->routes, all, *matcher_sets, pairing, b.warnings);
    }

    const std::vector<std::string> log_hosts = sb.hostsFromKeys(true);
    const bool has_hostless_key = std::any_of(sb.parsedKeys.begin(), sb.parsedKeys.end(),
                                              [](const Address& a) { return a.Host.empty(); });
    const std::vector<ConfigValue>* custom_logs = sb.values("custom_log");
    if (custom_logs) {
      for (const ConfigValue& cv : *custom_logs) {
        const auto* l = std::any_cast<namedCustomLog>(&cv.Value);
        // A log marked noHostname is still defined by gatherLogs, but is not tied to any host
        // here.
        if (!l || l->noHostname) continue;
        if (!srv->logs) srv->logs.emplace();
        // A site with a hostless key and a log without hostnames sets the server's default logger,
        // and a later such log replaces it. Explicit hostnames take precedence over the site's own
        // hosts. Otherwise every site host gets the log, so two logs on "a.example" leave both
        // names in its list.
        if (has_hostless_key && l->hostnames.empty()) {
          srv->logs->default_logger_name = l->name;
        } else if (!l->hostnames.empty()) {
          for (const std::string& h : l->hostnames) srv->logs->logger_names[h].values.push_back(l->name);
        } else {
          for (const std::string& h : log_hosts) srv->logs->logger_names[hostPart(h)].values.push_back(l->name);
        }
      }
    }
    // A site without custom_log on a server that has logs is listed as skipped, so that the other
    // sites' logs do not pick up its requests. With no host to list, unmapped hosts as a whole are
    // skipped.
    if (srv->logs && !custom_logs) {
      if (hosts.empty()) srv->logs->skip_unmapped_hosts = true;
      srv->logs->skip_hosts.insert(srv->logs->skip_hosts.end(), log_hosts.begin(), log_hosts.end());
    }
  }

  // Blocks append their hosts in site order; sorting makes the output independent of it.
  if (srv->logs) std::sort(srv->logs->skip_hosts.begin(), srv->logs->skip_hosts.end());

  // Encoded only after the block loop, which may still add skipped hosts.
  if (auto_https) {
    if (Result<std::string> json = lib::json::Marshal(*auto_https); json.ok())
      srv->automatic_https = lib::json::RawJSON(std::move(*json));
  }

  if (lib::Error err = detectConflictingSchemes(*srv, blocks, b.options)) return err;

  carveOutClientAuth(*srv, plain_sni_policies, b.warnings);

  // Adds a closing policy without a matcher, for names that no other policy takes. It is needed
  // when matched policies exist, when automatic HTTPS will not add one, or when SNI names must be
  // carried. A site with only a client-certificate policy for "a.example" thus gets two policies.
  // It must come after the carve-out, so that it stands last.
  if (tls_requested && !last_policy_catch_all &&
      (!srv->tls_connection_policies.empty() || !auto_https_adds_policy || !b.default_sni.empty() ||
       !b.fallback_sni.empty())) {
    auto cp = std::make_shared<ConnectionPolicy>();
    cp->default_sni = b.default_sni;
    cp->fallback_sni = b.fallback_sni;
    srv->tls_connection_policies.push_back(std::move(cp));
  }

  Result<ConnectionPolicies> consolidated = consolidateConnPolicies(std::move(srv->tls_connection_policies));
  if (!consolidated.ok())
    return lib::Errorf("consolidating TLS connection policies for server %d: %v", index, consolidated.error());
  srv->tls_connection_policies = std::move(*consolidated);

  // Runs last, once every block has appended its routes.
  consolidateRoutes(srv->routes);
  return srv;
}

}  // namespace

// Compares without regard to letter case, after cutting a port from name but not from pattern.
// Without a "*" in the pattern, only equality counts.
bool matchWildcard(std::string_view name, std::string_view pattern) {
  std::string n(name);
  if (Result<lib::net::HostPort> hp = lib::net::SplitHostPort(n); hp.ok()) n = hp->host;
  n = lib::ToLowerASCII(n);
  const std::string p = lib::ToLowerASCII(pattern);
  if (n == p) return true;
  if (!lib::Contains(p, "*")) return false;
  std::vector<std::string> labels;
  for (std::string_view l : lib::Split(n, ".")) labels.emplace_back(l);
  // Labels turn into "*" from the left, and earlier ones stay replaced. "a.b.example" is tried as
  // "*.b.example", "*.*.example" and "*.*.*", so it does not match "*.example" or "a.*.example".
  for (size_t i = 0; i < labels.size(); i++) {
    // An empty label stays empty: "a..b" becomes "*..b" and then "*..*", so it does not match
    // "*.*.*".
    if (labels[i].empty()) continue;
    labels[i] = "*";
    if (lib::Join(labels, ".") == p) return true;
  }
  return false;
}

// The first failing pairing ends the run, and servers built before it are discarded. Group numbers
// continue from the caller's counter.
Result<ServerMap> serversFromPairings(std::vector<sbAddrAssociation>& pairings, const Options& options,
                                      std::vector<Warning>* warnings, Counter& counter) {
  ServerBuild b{options, warnings, counter};
  // Read once here rather than in buildServer, so a wrongly typed option warns once and not for
  // each server.
  b.default_sni = stringOption(options, "default_sni", warnings);
  b.fallback_sni = stringOption(options, "fallback_sni", warnings);
  b.http_port = httpPortText(options);
  b.https_port = httpsPortText(options);
  if (const auto* flags = optionAs<std::vector<std::string>>(options, "auto_https")) b.auto_https = *flags;

  ServerMap servers;
  for (size_t i = 0; i < pairings.size(); i++) {
    Result<std::shared_ptr<fernihttp::Server>> srv = buildServer(b, pairings[i], i);
    if (!srv.ok()) return srv.error();
    // Servers are named by position, srv0 then srv1, so the order of the pairings decides the
    // names in the document.
    servers[lib::Sprintf("srv%d", i)] = std::move(*srv);
  }
  // Comes after the loop because it works on the whole map of finished servers.
  if (lib::Error err = applyServerOptions(servers, options, warnings))
    return lib::Errorf("applying global server options: %v", err);
  return servers;
}

}  // namespace ferni::ferniconfig::httpfernifile
