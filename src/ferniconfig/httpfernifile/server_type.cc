/*
 * Adapts parsed site blocks into one configuration document. Setup evaluates a leading keyless
 * block into options, takes the named routes out, then runs the directive parser for the segments
 * of the remaining sites and files the results in each block's pile by class. Later steps read
 * only those piles and the options map: addresses are paired with blocks, servers are built, then
 * the TLS, PKI and logging parts are assembled. The options must be complete before directives
 * parse, because the parsers are handed a pointer to them. An error ends the run at once, while
 * warnings gather in the result.
 */
#include "ferniconfig/httpfernifile/server_type.h"

#include <algorithm>
#include <any>
#include <map>
#include <set>
#include <utility>

#include "ferni/admin_config.h"
#include "ferni/config.h"
#include "ferni/logging.h"
#include "ferni/modules.h"
#include "ferni/register.h"
#include "ferni/storage_converter.h"
#include "ferniconfig/httpfernifile/global_options.h"
#include "ferniconfig/httpfernifile/log_directives.h"
#include "ferniconfig/httpfernifile/named_matchers.h"
#include "ferniconfig/httpfernifile/server_options.h"
#include "ferniconfig/httpfernifile/servers.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "ferniconfig/httpfernifile/tls_assembly.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/app.h"
#include "modules/fernihttp/metrics.h"
#include "modules/fernihttp/route.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using voviridod::Dispenser;
using voviridod::Segment;
using voviridod::Token;

// Takes the names that invoke directives recorded in state, clearing them.
std::vector<std::string> takeNamedRouteInvokes(StateMap& state) {
  // The entry is erased even when it holds some other type, so a second call returns nothing until
  // new names are recorded. Setup uses one state map for all its sites; without the erase, the
  // names of one segment would be credited to the next as well.
  auto it = state.find(kNamedRouteState);
  if (it == state.end()) return {};
  std::vector<std::string> names;
  if (const auto* set = std::any_cast<NamedRouteSet>(&it->second)) names.assign(set->begin(), set->end());
  state.erase(it);
  return names;
}

// Gives a pointer into the map's own value, or null both when the name is absent and when the
// value is not exactly a T. The pointer is stale once that option is erased or assigned again.
template <class T>
const T* optionAs(const Options& options, std::string_view name) {
  auto it = options.find(name);
  return it == options.end() ? nullptr : std::any_cast<T>(&it->second);
}

// A value stored either as T or as a shared pointer to T.
template <class T>
std::shared_ptr<T> optionRef(const Options& options, std::string_view name) {
  // The pointer form is tried first and shares the stored object, while a plain T is copied into a
  // new one. A null pointer under the name comes back as null, like an absent option.
  if (const auto* p = optionAs<std::shared_ptr<T>>(options, name)) return *p;
  if (const auto* v = optionAs<T>(options, name)) return std::make_shared<T>(*v);
  return nullptr;
}

// Absent and wrongly typed both give nullopt. A caller that must tell them apart checks contains()
// first, as readDuration in Setup does.
std::optional<lib::Duration> durationOption(const Options& options, std::string_view name) {
  if (const auto* d = optionAs<lib::Duration>(options, name)) return *d;
  return std::nullopt;
}

// Names the held type for the messages about a global option parser that returned an unexpected
// type.
std::string typeNameOf(const std::any& v) { return lib::DemangledTypeName(v.type()); }

// The routes and invocations of the named route blocks.
struct NamedRouteParts {
  // Keyed by the first key of the route's block.
  NamedRouteMap routes;
  // For a route that invokes others, the names it invokes. buildServer follows them so that a
  // server also carries the routes reached indirectly.
  NamedRouteInvokes invokes;
};

// Added to the "unrecognized directive" error only for a block without braces, where the address
// line of a second site is read as a directive of the first.
constexpr std::string_view kNoBracesHint =
    "\nDid you mean to define a second site? If so, you must use curly braces around each site to separate their "
    "configurations.";

// The evaluated log of the options and the site blocks, in order (see Setup).
std::vector<namedCustomLog> gatherLogs(const Options& options, const std::vector<sbAddrAssociation>& pairings) {
  const bool debug = options.contains("debug");
  std::vector<namedCustomLog> logs;
  // Fills in a level only where none was given, so an explicit level wins over the debug option.
  // The copied namedCustomLog still shares its CustomLog with the option or pile value, so the
  // level shows up there too.
  auto applyDebug = [&](namedCustomLog& l) {
    if (debug && l.log && l.log->level.empty()) l.log->level = "DEBUG";
  };
  bool has_default = false;
  if (const auto* values = optionAs<std::vector<ConfigValue>>(options, "log")) {
    for (const ConfigValue& cv : *values) {
      const auto* l = std::any_cast<namedCustomLog>(&cv.Value);
      // buildLogging files logs by name, so an unnamed one has no place in the result.
      if (!l || l->name.empty()) continue;
      if (l->name == "default") has_default = true;
      namedCustomLog log = *l;
      applyDebug(log);
      logs.push_back(std::move(log));
    }
  }
  // With debug on and no global log named "default", one is made to carry the DEBUG level. A
  // global "default" log has already been through applyDebug above.
  if (!has_default && debug) {
    namedCustomLog log;
    log.name = "default";
    log.log = std::make_shared<CustomLog>();
    log.log->level = "DEBUG";
    logs.push_back(std::move(log));
  }
  // Names may repeat across blocks. buildLogging settles that: for "default" the first one with a
  // log counts, for other names the last.
  for (const sbAddrAssociation& pairing : pairings) {
    for (const serverBlock& sb : pairing.serverBlocks) {
      const std::vector<ConfigValue>* values = sb.values("custom_log");
      if (!values) continue;
      for (const ConfigValue& cv : *values) {
        const auto* l = std::any_cast<namedCustomLog>(&cv.Value);
        if (!l || l->name.empty()) continue;
        namedCustomLog log = *l;
        applyDebug(log);
        logs.push_back(std::move(log));
      }
    }
  }
  return logs;
}

// Gives nullopt when there is nothing to configure, which leaves the logging part of the document
// unset.
std::optional<Logging> buildLogging(const std::vector<namedCustomLog>& logs) {
  if (logs.empty()) return std::nullopt;
  Logging logging;
  // The default log is placed in a pass of its own because the next loop adds excludes to it.
  // Placing it when met would let a "default" late in the list replace an entry that had already
  // gathered excludes.
  for (const namedCustomLog& l : logs) {
    if (l.name == "default" && l.log) {
      logging.logs["default"] = l.log;
      break;
    }
  }
  for (const namedCustomLog& l : logs) {
    if (!l.log || l.name == "default") continue;
    logging.logs[l.name] = l.log;
    // What a named log includes is excluded from the default log, so that the entry is not written
    // by both. Logs including {"b", "a"} and {"a"} leave the default log with exclude {"a", "b"}.
    // The default log is created here if none was configured.
    if (l.log->include.empty()) continue;
    std::shared_ptr<CustomLog>& def = logging.logs["default"];
    if (!def) def = std::make_shared<CustomLog>();
    std::vector<std::string>& exclude = def->exclude;
    exclude.insert(exclude.end(), l.log->include.begin(), l.log->include.end());
    // std::unique drops only neighbouring duplicates, so the sort must come first. It also makes
    // the result independent of the order of the logs.
    std::sort(exclude.begin(), exclude.end());
    exclude.erase(std::unique(exclude.begin(), exclude.end()), exclude.end());
  }
  if (logging.logs.empty()) return std::nullopt;
  return logging;
}

}  // namespace

// The config is assigned only at the very end, so a failed result carries an error and warnings
// but no partial document.
voviridod::SetupResult ServerType::Setup(const std::vector<voviridod::ServerBlock>& input,
                                         const AdapterOptions& adapter_options) const {
  voviridod::SetupResult result;
  std::vector<Warning>& warnings = result.warnings;
  // Moves result out together with the warnings gathered so far. It may therefore be used only as
  // the operand of a return, since result and the warnings reference are spent afterwards.
  auto fail = [&](lib::Error err) -> voviridod::SetupResult {
    result.error = std::move(err);
    return std::move(result);
  };

  // Counter and state span all site blocks, and serversFromPairings goes on with the same counter,
  // so directives and server building draw from one sequence.
  Counter group_counter;
  StateMap state;
  // Only an order option of the Voviridod itself changes the directive order.
  Options options(adapter_options.begin(), adapter_options.end());
  options.erase("order");

  std::vector<serverBlock> blocks;
  blocks.reserve(input.size());
  for (const voviridod::ServerBlock& block : input) {
    for (size_t k = 0; k < block.keys.size(); k++) {
      const Token& key = block.keys[k];
      if (k == 0 && key.text.starts_with('@'))
        return fail(lib::Errorf("%s:%d: cannot define a matcher outside of a site block: '%s'", key.file, key.line,
                                key.text));
      if (DirectiveRegistered(key.text))
        return fail(lib::Errorf(
            "%s:%d: parsed '%s' as a site address, but it is a known directive; directives must appear in a site block",
            key.file, key.line, key.text));
    }
    serverBlock sb;
    sb.block = block;
    blocks.push_back(std::move(sb));
  }

  // Runs before anything else parses, since both named routes and directives get these options
  // through their Helper.
  Result<std::vector<serverBlock>> remaining = evaluateGlobalOptionsBlock(std::move(blocks), options);
  if (!remaining.ok()) return fail(remaining.error());

  const ShorthandReplacer replacer = NewShorthandReplacer();
  // Named route blocks must leave the list here, or the loop below would take them for sites and
  // their names for addresses.
  remaining = extractNamedRoutes(std::move(*remaining), options, &warnings, replacer);
  if (!remaining.ok()) return fail(remaining.error());
  blocks = std::move(*remaining);

  for (serverBlock& sb : blocks) {
    // Expansion comes before the matcher and directive passes because both read the segment's
    // tokens.
    for (Segment& segment : sb.block.segments) replacer.ApplyToSegment(&segment);
    // evaluateGlobalOptionsBlock removes a keyless block only from the front, so one standing
    // further back ends up here.
    if (sb.block.keys.empty())
      return fail(lib::Error("server block without any key is global configuration, and if used, it must be first"));

    // Matchers are gathered in a pass of their own, so a directive can use one that is defined
    // further down in the block. The map is made anew for each block, which keeps matcher names
    // local to their site.
    MatcherDefinitions matcher_defs;
    for (const Segment& segment : sb.block.segments) {
      if (!segment.Directive().starts_with('@')) continue;
      Dispenser d(segment.tokens);
      if (lib::Error err = parseMatcherDefinitions(d, matcher_defs)) return fail(err);
    }

    for (const Segment& segment : sb.block.segments) {
      const std::string dir = segment.Directive();
      if (dir.starts_with('@')) continue;
      const UnmarshalFunc* parse = GetDirective(dir);
      if (!parse) {
        const Token first = segment.tokens.empty() ? Token() : segment.tokens.front();
        std::string msg = lib::Sprintf("%s:%d: unrecognized directive: %s", first.file, first.line, dir);
        if (!sb.block.has_braces) msg += kNoBracesHint;
        return fail(lib::Error(std::move(msg)));
      }
      // At the top level of a site block, State and BlockState are one map.
      Helper h(Dispenser(segment.tokens), &warnings, &matcher_defs, &state, &options, &sb.block, &group_counter);
      h.ShareBlockState(&state);
      Result<std::vector<ConfigValue>> values = (*parse)(h);
      if (!values.ok()) return fail(lib::Errorf("parsing fernifile tokens for '%s': %v", dir, values.error()));
      // Values carry the normalized name, while the error messages above quote the directive as it
      // was written.
      const std::string directive(normalizeDirectiveName(dir));
      for (ConfigValue& value : *values) {
        value.directive = directive;
        // The class is the pile key by which later steps find the value, such as "route",
        // "custom_log" or "tls.connection_policy". It is copied because the value itself is moved
        // away next.
        std::string cls = value.Class;
        (*sb.pile)[cls].push_back(std::move(value));
      }
      // Drained after each directive, so that the names reach the block that invoked them.
      // buildServer reads them back from the "named_route" class.
      for (std::string& name : takeNamedRouteInvokes(state))
        (*sb.pile)["named_route"].push_back(ConfigValue{"named_route", std::move(name), ""});
    }
  }

  Result<ListenerMap> listeners = mapAddressToProtocolToServerBlocks(blocks, options);
  if (!listeners.ok()) return fail(listeners.error());
  std::vector<sbAddrAssociation> pairings = consolidateAddrMappings(*listeners);

  // Sorts the blocks inside pairings in place, so the TLS, PKI and log steps below see them in
  // site order rather than file order.
  Result<ServerMap> servers = serversFromPairings(pairings, options, &warnings, group_counter);
  if (!servers.ok()) return fail(servers.error());

  fernihttp::App http_app;
  std::shared_ptr<fernihttp::Metrics> metrics;
  if (const auto* m = optionAs<std::shared_ptr<fernihttp::Metrics>>(options, "metrics")) metrics = *m;
  // Metrics set on a server move up to the app, and per_host holds if any source sets it. With a
  // global false, srv0 true and srv1 false, the merged value becomes true at srv0 and stays true.
  // A new object is made each time, so the one held in options is not changed.
  for (auto& [name, server] : *servers) {
    if (!server->metrics) continue;
    auto merged = std::make_shared<fernihttp::Metrics>();
    merged->per_host = (metrics && metrics->per_host) || server->metrics->per_host;
    metrics = std::move(merged);
    server->metrics = nullptr;
  }

  // An absent option gives 0 silently; a value that is no integer also gives 0, but with a
  // warning. readDuration follows the same pattern.
  auto readInt = [&](std::string_view name) -> int64_t {
    if (!options.contains(name)) return 0;
    if (std::optional<int64_t> v = intOption(options, name)) return *v;
    warnings.push_back(Warning{.message = "not an integer type"});
    return 0;
  };
  auto readDuration = [&](std::string_view name) -> lib::Duration {
    if (!options.contains(name)) return {};
    if (std::optional<lib::Duration> v = durationOption(options, name)) return *v;
    warnings.push_back(Warning{.message = "not a duration type"});
    return {};
  };
  http_app.http_port = readInt("http_port");
  http_app.https_port = readInt("https_port");
  http_app.grace_period = readDuration("grace_period");
  http_app.shutdown_delay = readDuration("shutdown_delay");
  http_app.servers = std::move(*servers);
  http_app.metrics = metrics;

  Result<lib::json::RawJSON> tls_app = buildTLSApp(pairings, options, &warnings);
  if (!tls_app.ok()) return fail(tls_app.error());
  Result<lib::json::RawJSON> pki_app = buildPKIApp(pairings, options, &warnings);
  if (!pki_app.ok()) return fail(pki_app.error());

  const std::vector<namedCustomLog> logs = gatherLogs(options, pairings);

  Config cfg;
  // An option holding an App is taken whatever its option name is, as the app's own Name is the
  // key. These go in first, so the http, tls and pki apps built here replace an entry of the same
  // name.
  for (const auto& [name, value] : options) {
    if (const auto* app = std::any_cast<App>(&value)) {
      cfg.apps_raw[app->Name] = app->Value;
    } else if (const auto* ref = std::any_cast<std::shared_ptr<App>>(&value); ref && *ref) {
      cfg.apps_raw[(*ref)->Name] = (*ref)->Value;
    }
  }
  // Without servers there is no http app at all, even if ports or a grace period were set.
  if (!http_app.servers.empty()) {
    if (std::optional<lib::json::RawJSON> json = JSON(http_app, &warnings)) cfg.apps_raw["http"] = std::move(*json);
  }
  if (!tls_app->empty()) cfg.apps_raw["tls"] = std::move(*tls_app);
  if (!pki_app->empty()) cfg.apps_raw["pki"] = std::move(*pki_app);
  if (const auto* fs = optionAs<std::shared_ptr<Module>>(options, "filesystem"); fs && *fs) {
    if (std::optional<lib::json::RawJSON> json = JSONFromResult(MarshalModule(**fs), &warnings))
      cfg.apps_raw["ferni.filesystems"] = std::move(*json);
  }
  if (const auto* storage = optionAs<std::shared_ptr<Module>>(options, "storage");
      storage && *storage && dynamic_cast<const StorageConverter*>(storage->get())) {
    const Module& module = **storage;
    if (std::optional<lib::json::RawJSON> json =
            JSONModuleObject(module, "module", module.FerniModule().ID.Name(), &warnings))
      cfg.storage_raw = std::move(*json);
  }
  if (std::shared_ptr<AdminConfig> admin = optionRef<AdminConfig>(options, "admin")) cfg.admin = *admin;
  // Must follow the admin assignment above, which would otherwise overwrite the flag. The missing
  // levels are created on the way down, so "off" works without an admin option; other values
  // change nothing.
  if (const auto* persist = optionAs<std::string>(options, "persist_config"); persist && *persist == "off") {
    if (!cfg.admin) cfg.admin.emplace();
    if (!cfg.admin->config) cfg.admin->config.emplace();
    cfg.admin->config->persist = false;
  }
  cfg.logging = buildLogging(logs);

  result.config = voviridod::ConfigDocument(std::move(cfg));
  return result;
}

// Blocks and options come back unchanged when there are no blocks or the first one has keys.
// Otherwise the first token of each segment names the option, and the rest is left to that
// option's parser.
Result<std::vector<serverBlock>> ServerType::evaluateGlobalOptionsBlock(std::vector<serverBlock> blocks,
                                                                        Options& options) const {
  if (blocks.empty() || !blocks.front().block.keys.empty()) return blocks;

  for (const Segment& segment : blocks.front().block.segments) {
    if (segment.tokens.empty()) continue;
    const Token& first = segment.tokens.front();
    const std::string& name = first.text;
    const UnmarshalGlobalFunc* parse = GetGlobalOption(name);
    if (!parse) return lib::Errorf("%s:%d: unrecognized global option: %s", first.file, first.line, name);

    // A copy of what an earlier segment or the adapter's caller left under this name, empty if
    // nothing. The parser gets it so that a repeated option can build on it; for the names below,
    // the joining is done here instead.
    std::any existing;
    if (auto it = options.find(name); it != options.end()) existing = it->second;
    Dispenser d(segment.tokens);
    Result<std::any> value = (*parse)(d, existing);
    if (!value.ok()) return lib::Errorf("parsing fernifile tokens for '%s': %v", name, value.error());

    // One parser call yields one serverOptions, and the option keeps the whole list. Two "servers"
    // segments therefore leave a vector of two.
    if (name == "servers") {
      const auto* opts = std::any_cast<serverOptions>(&*value);
      if (!opts) return lib::Errorf("unexpected type from 'servers' global options: %s", typeNameOf(*value));
      std::vector<serverOptions> list;
      if (const auto* held = std::any_cast<std::vector<serverOptions>>(&existing)) list = *held;
      list.push_back(*opts);
      options[name] = std::move(list);
    } else if (name == "log" || name == "default_bind") {
      // These parsers return a list, which is appended to the held one, so repeated segments add
      // up instead of replacing each other.
      const auto* values = std::any_cast<std::vector<ConfigValue>>(&*value);
      if (!values)
        return lib::Errorf("unexpected type from '%s' global options: %s", name, typeNameOf(*value));
      std::vector<ConfigValue> list;
      if (const auto* held = std::any_cast<std::vector<ConfigValue>>(&existing)) list = *held;
      list.insert(list.end(), values->begin(), values->end());
      options[name] = std::move(list);
    } else {
      options[name] = std::move(*value);
    }
  }

  // Longest listener address first: ":443" has 4 characters and goes before the options without an
  // address, which have 0. Addresses of equal length keep their file order.
  if (auto* list = optionAs<std::vector<serverOptions>>(options, "servers")) {
    std::vector<serverOptions> sorted = *list;
    std::stable_sort(sorted.begin(), sorted.end(), [](const serverOptions& a, const serverOptions& b) {
      return a.ListenerAddress.size() > b.ListenerAddress.size();
    });
    // Two "servers" segments without an address also collide, since both carry the empty string.
    std::set<std::string> seen;
    for (const serverOptions& so : sorted) {
      if (!seen.insert(so.ListenerAddress).second)
        return lib::Errorf("cannot have 'servers' global options with duplicate listener addresses: %s",
                           so.ListenerAddress);
    }
    options["servers"] = std::move(sorted);
  }

  // The block is dropped only now because the loop above holds references into its tokens.
  blocks.erase(blocks.begin());
  return blocks;
}

// Joins the tokens of all segments of a block and parses them as one subroute, which becomes a
// single route under the block's name. Blocks that are not named routes keep their relative order.
Result<std::vector<serverBlock>> ServerType::extractNamedRoutes(std::vector<serverBlock> blocks, Options& options,
                                                                std::vector<Warning>* warnings,
                                                                const ShorthandReplacer& replacer) const {
  NamedRouteParts parts;
  Counter counter;
  // Shared by the route blocks but drained at the end of each, so the recorded names belong to the
  // route just parsed.
  StateMap state;

  std::vector<serverBlock> others;
  for (serverBlock& sb : blocks) {
    if (!sb.block.is_named_route) {
      others.push_back(std::move(sb));
      continue;
    }
    // An empty block defines no route. Invoking its name later fails in buildServer, unless
    // another block defines it.
    if (sb.block.segments.empty()) continue;

    std::vector<Token> tokens;
    for (Segment& segment : sb.block.segments) {
      // These blocks do not reach the replacement loop in Setup, so their shorthands are expanded
      // here.
      replacer.ApplyToSegment(&segment);
      tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
    }
    Helper h(Dispenser(std::move(tokens)), warnings, nullptr, &state, &options, &sb.block, &counter);
    h.ShareBlockState(&state);
    Result<std::shared_ptr<fernihttp::MiddlewareHandler>> handler = ParseSegmentAsSubroute(h);
    if (!handler.ok()) return handler.error();
    std::optional<Subroute> subroute = *handler ? subrouteOf(**handler) : std::nullopt;
    if (!subroute) return lib::Error("named route did not parse as a subroute");

    // A lone handler without matchers stands for itself. Routes of one group
    // are merged into one route with several handlers, and taking only the
    // first of those would drop the others: they stay in the subroute.
    auto route = std::make_shared<fernihttp::Route>();
    // One unmatched route with a single handler is stored bare. Two routes, or one with a matcher,
    // are wrapped whole as one subroute handler.
    const bool lone_handler = subroute->routes.size() == 1 && subroute->routes.front().match.empty() &&
                              subroute->routes.front().handle.size() == 1;
    if (lone_handler) {
      route->handle.push_back(subroute->routes.front().handle.front());
    } else if (lib::json::RawJSON json = subrouteHandlerJSON(*subroute, warnings); !json.empty()) {
      route->handle.push_back(std::move(json));
    }

    // A block without keys is filed under the empty name, so a second one counts as a duplicate.
    const std::string name = sb.block.keys.empty() ? std::string() : sb.block.keys.front().text;
    if (parts.routes.contains(name)) return lib::Errorf("cannot have duplicate named_routes: %s", name);
    parts.routes[name] = std::move(route);

    std::vector<std::string> invoked = takeNamedRouteInvokes(state);
    if (!invoked.empty()) {
      std::vector<std::string>& list = parts.invokes[name];
      list.insert(list.end(), invoked.begin(), invoked.end());
    }
  }

  // Both options are set even when no named route exists, so a lookup finds an empty map rather
  // than nothing.
  options["named_routes"] = std::move(parts.routes);
  options["named_route_invokes"] = std::move(parts.invokes);
  return others;
}

// A single const ServerType serves every adaptation, so a mutable member added to it would be
// shared between threads.
FERNI_REGISTER(RegisterAdapter("voviridod",
                               std::make_shared<voviridod::Adapter>(std::make_shared<const ServerType>())));

}  // namespace ferni::ferniconfig::httpfernifile
