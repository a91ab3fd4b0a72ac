/*
 * Turns the options of the global block into values, by way of a table from option name to parser
 * that is filled at process start and searched with GetGlobalOption. A parser receives the
 * option's tokens with the cursor before its name, together with the value already held for that
 * option. It returns a std::any, so whoever reads an option must cast to the exact type stored
 * here. Only "order" and "log" look at the existing value: the first builds on it, the second
 * collects the log names in it.
 */
#include "ferniconfig/httpfernifile/global_options.h"

#include <algorithm>
#include <map>
#include <set>

#include "ferni/admin.h"
#include "ferni/modules.h"
#include "ferni/storage_converter.h"
#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/log_directives.h"
#include "ferniconfig/httpfernifile/server_options.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/time/duration.h"

namespace ferni::ferniconfig::httpfernifile {

namespace {

// Filled while the process starts and only read afterwards: no lock.
std::map<std::string, UnmarshalGlobalFunc, std::less<>>& registeredGlobalOptions() {
  // Created on first use, so registrations from other source files work whatever order static
  // initialisers run in. It is never deleted, so it also outlasts static destructors.
  static auto* options = new std::map<std::string, UnmarshalGlobalFunc, std::less<>>;
  return *options;
}

using voviridod::Dispenser;

// Options of the TLS and PKI apps, which this build does not assemble yet:
// naming one is an error rather than a setting silently dropped.
Result<std::any> parseOptNotAvailable(Dispenser& d, const std::any& /*existing*/) {
  // Steps onto the name so that d.Val() can put it in the message; one parser thus serves all
  // these options.
  d.Next();
  return d.Errf("the %s global option is not available in this build yet", d.Val());
}

Result<std::any> parsePort(Dispenser& d) {
  d.Next();  // the option's name
  std::string port;
  if (!d.AllArgs(&port)) return d.ArgErr();
  // The bit size is that of int, so the cast below cannot lose digits: with a 32-bit int,
  // 2147483648 is an error here instead of a wrapped number.
  Result<int64_t> n = lib::ParseInt(port, 10, 8 * sizeof(int));
  if (!n) return d.Errf("converting port '%s' to integer value: %v", port, n.error());
  return static_cast<int>(*n);
}

// A type's name in errors about values of an unexpected type.
std::string anyTypeName(const std::any& v) { return lib::DemangledTypeName(v.type()); }

// %+v of a list of warnings.
std::string warningsDetail(const std::vector<Warning>& warnings) {
  // Entries are separated by one space inside the brackets; an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < warnings.size(); i++) {
    const Warning& w = warnings[i];
    if (i > 0) out += ' ';
    out += lib::Sprintf("{File:%s Line:%d Directive:%s Message:%s}", w.file, w.line, w.directive, w.message);
  }
  return out + "]";
}

// An option becomes known by its row here. A name listed twice, or also registered elsewhere,
// stops the process in RegisterGlobalOption.
void registerAll() {
  const std::pair<const char*, UnmarshalGlobalFunc> options[] = {
      {"debug", parseOptTrue},
      {"http_port", parseOptHTTPPort},
      {"https_port", parseOptHTTPSPort},
      {"default_bind", parseOptDefaultBind},
      {"grace_period", parseOptDuration},
      {"shutdown_delay", parseOptDuration},
      {"default_sni", parseOptSingleString},
      {"fallback_sni", parseOptSingleString},
      {"order", parseOptOrder},
      {"storage", parseOptStorage},
      {"storage_check", parseOptNotAvailable},
      {"storage_clean_interval", parseOptNotAvailable},
      {"renew_interval", parseOptNotAvailable},
      {"ocsp_interval", parseOptNotAvailable},
      {"acme_ca", parseOptNotAvailable},
      {"acme_ca_root", parseOptNotAvailable},
      {"acme_dns", parseOptNotAvailable},
      {"acme_eab", parseOptNotAvailable},
      {"cert_issuer", parseOptNotAvailable},
      {"skip_install_trust", parseOptNotAvailable},
      {"email", parseOptNotAvailable},
      {"admin", parseOptAdmin},
      {"on_demand_tls", parseOptNotAvailable},
      {"local_certs", parseOptNotAvailable},
      {"key_type", parseOptNotAvailable},
      {"auto_https", parseOptAutoHTTPS},
      {"metrics", parseMetricsOptions},
      {"servers", parseServerOptions},
      {"ocsp_stapling", parseOptNotAvailable},
      {"cert_lifetime", parseOptNotAvailable},
      {"log", parseLogOptions},
      {"preferred_chains", parseOptNotAvailable},
      {"persist_config", parseOptPersistConfig},
      {"dns", parseOptNotAvailable},
      {"tls_resolvers", parseOptNotAvailable},
      {"tls_automate_names", parseOptNotAvailable},
      {"ech", parseOptNotAvailable},
      {"renewal_window_ratio", parseOptNotAvailable},
      {"pki", parseOptNotAvailable},
  };
  for (const auto& [name, parse] : options) RegisterGlobalOption(name, parse);
}

FERNI_REGISTER(registerAll());

}  // namespace

void RegisterGlobalOption(const std::string& name, UnmarshalGlobalFunc parser) {
  // emplace leaves an existing entry alone and reports false, so a second parser can never
  // silently replace the first.
  if (!registeredGlobalOptions().emplace(name, std::move(parser)).second)
    Panic("global option " + name + " already registered");
}

// The pointer stays valid while further options are registered, because a std::map does not move
// its entries and nothing erases them.
const UnmarshalGlobalFunc* GetGlobalOption(std::string_view name) {
  const auto& options = registeredGlobalOptions();
  auto it = options.find(name);
  return it == options.end() ? nullptr : &it->second;
}

// Naming the option is enough: the tokens are not read, and the value is the bool true.
Result<std::any> parseOptTrue(Dispenser& /*d*/, const std::any& /*existing*/) { return true; }

Result<std::any> parseOptHTTPPort(Dispenser& d, const std::any& /*existing*/) { return parsePort(d); }

Result<std::any> parseOptHTTPSPort(Dispenser& d, const std::any& /*existing*/) { return parsePort(d); }

// The value is stored as a lib::Duration, not as text. A missing argument gives ArgErr, and text
// that is no duration gives ParseDuration's own error.
Result<std::any> parseOptDuration(Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  if (!d.Next()) return d.ArgErr();
  Result<lib::Duration> dur = lib::ParseDuration(d.Val());
  if (!dur) return dur.error();
  return *dur;
}

Result<std::any> parseOptSingleString(Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  if (!d.Next()) return d.ArgErr();
  std::string value = d.Val();
  // Next also crosses line ends and braces, so a block after the value is refused just like a
  // second argument.
  if (d.Next()) return d.ArgErr();
  return value;
}

Result<std::any> parseOptDefaultBind(Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  addressesWithProtocols bind;
  bind.addresses = d.RemainingArgs();
  if (bind.addresses.empty()) bind.addresses = {""};  // all interfaces
  // Without a block the protocols stay empty. A repeated "protocols" line replaces the list of the
  // earlier one.
  while (d.NextBlock(0)) {
    if (d.Val() != "protocols") return d.Errf("unknown subdirective: %s", d.Val());
    bind.protocols = d.RemainingArgs();
    if (bind.protocols.empty()) return d.Err("protocols requires one or more arguments");
  }
  // Wrapped as a "bind" config value in a list, the same shape that a directive's parser returns.
  return std::vector<ConfigValue>{ConfigValue{"bind", std::move(bind)}};
}

// Accepts "order <directive> first|last" and "order <directive> before|after <other>". The result
// is the complete order, not just the change, so each further "order" option can start from the
// one before.
Result<std::any> parseOptOrder(Dispenser& d, const std::any& existing) {
  d.Next();  // the option's name
  if (!d.Next()) return d.ArgErr();
  const std::string directive = d.Val();
  // Only the directive being moved is checked against the registered ones; the other name is
  // looked up in the order itself.
  if (!DirectiveRegistered(directive)) return d.Errf("%s is not a registered directive", directive);
  if (!d.Next()) return d.ArgErr();
  const std::string position = d.Val();

  std::vector<std::string> order;
  // The pointer form of any_cast gives null for an empty value, so the first "order" option starts
  // from the built-in order.
  if (const auto* earlier = std::any_cast<std::vector<std::string>>(&existing)) {
    order = *earlier;
  } else {
    std::span<const std::string_view> builtin = BuiltinDirectiveOrder();
    order.assign(builtin.begin(), builtin.end());
  }
  // Taken out before the position is looked up, so that the directive ends up in the list once. It
  // also means that placing a directive before or after itself fails with "not found".
  std::erase(order, directive);

  if (position == "first" || position == "last") {
    if (d.NextArg()) return d.ArgErr();
    order.insert(position == "first" ? order.begin() : order.end(), directive);
  } else if (position == "before" || position == "after") {
    if (!d.NextArg()) return d.ArgErr();
    const std::string other = d.Val();
    if (d.NextArg()) return d.ArgErr();
    auto at = std::find(order.begin(), order.end(), other);
    if (at == order.end()) return d.Errf("directive '%s' not found", other);
    // Moving c before a in {a, b, c} first leaves {a, b}, then gives {c, a, b}. For "after" the
    // last entry, at + 1 is end(), which is a valid place to insert.
    order.insert(position == "before" ? at : at + 1, directive);
  } else {
    return d.Errf("unknown positional '%s'", position);
  }
  return order;
}

Result<std::any> parseOptStorage(Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  if (!d.Next()) return d.ArgErr();
  // The cursor now stands on the module's name, which completes the ID: "storage x" looks for
  // "ferni.storage.x".
  const std::string id = "ferni.storage." + d.Val();
  Result<std::shared_ptr<Module>> module = voviridod::UnmarshalModule(d, id);
  if (!module) return module.error();
  // An ID under "ferni.storage." does not prove the module's type, so it is checked here, where
  // the error can still point into the config. The stored value remains a shared_ptr<Module>, and
  // a reader has to cast it again.
  if (dynamic_cast<StorageConverter*>(module->get()) == nullptr)
    return d.Errf("module %s is not a ferni.StorageConverter", id);
  return std::move(*module);
}

Result<std::any> parseOptAdmin(Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  auto admin = std::make_shared<AdminConfig>();
  if (d.NextArg()) {
    if (d.Val() == "off") {
      admin->disabled = true;
      // Next, unlike NextArg below, also finds an opening brace, so "admin off" cannot be followed
      // by a block.
      if (d.Next()) return d.Err("No more option is allowed after turning off admin config");
    } else {
      admin->listen = d.Val();
      if (d.NextArg()) return d.ArgErr();
    }
  }
  while (d.NextBlock(0)) {
    if (d.Val() == "origins") {
      std::vector<std::string> origins = d.RemainingArgs();
      // "origins" without arguments clears the member rather than storing an empty list, and so
      // also undoes an earlier "origins" line.
      if (origins.empty()) admin->origins.reset();
      else admin->origins = std::move(origins);
    } else if (d.Val() == "enforce_origin") {
      admin->enforce_origin = true;
    } else {
      return d.Errf("unrecognized parameter '%s'", d.Val());
    }
  }
  // The default address is filled in last, once it is known that none was given. With "off" the
  // address stays empty.
  if (admin->listen.empty() && !admin->disabled) admin->listen = DefaultAdminListen();
  return admin;
}

// Several modes may be given at once, so the value is a list of strings even for a single mode.
// One unknown mode rejects the whole option.
Result<std::any> parseOptAutoHTTPS(Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  std::vector<std::string> modes = d.RemainingArgs();
  if (modes.empty()) return d.ArgErr();
  for (const std::string& mode : modes) {
    if (mode != "off" && mode != "disable_redirects" && mode != "disable_certs" && mode != "ignore_loaded_certs")
      return d.Err("auto_https must be one of 'off', 'disable_redirects', 'disable_certs', or 'ignore_loaded_certs'");
  }
  return modes;
}

Result<std::shared_ptr<fernihttp::Metrics>> unmarshalVoviridodMetricsOptions(Dispenser& d) {
  d.Next();  // the option's name; arguments mean nothing
  auto metrics = std::make_shared<fernihttp::Metrics>();
  // The block can only switch flags on; without a block the metrics keep their default settings,
  // but the option still gives a value.
  while (d.NextBlock(0)) {
    if (d.Val() == "per_host") metrics->per_host = true;
    else if (d.Val() == "observe_catchall_hosts") metrics->observe_catchall_hosts = true;
    else if (d.Val() == "otlp") metrics->otlp = true;
    else return d.Errf("unrecognized servers option '%s'", d.Val());
  }
  return metrics;
}

// Only moves the typed result into a std::any, which then holds a shared_ptr<fernihttp::Metrics>.
Result<std::any> parseMetricsOptions(Dispenser& d, const std::any& /*existing*/) {
  Result<std::shared_ptr<fernihttp::Metrics>> metrics = unmarshalVoviridodMetricsOptions(d);
  if (!metrics) return metrics.error();
  return std::move(*metrics);
}

// The value is a serverOptions for this one block; the existing value is neither read nor merged
// here.
Result<std::any> parseServerOptions(Dispenser& d, const std::any& /*existing*/) {
  Result<serverOptions> so = unmarshalVoviridodServerOptions(d);
  if (!so) return so.error();
  return std::move(*so);
}

// First collects the names of the logs that are already configured, then hands them to
// parseLogHelper with the tokens, so that it sees the logs of earlier "log" options too.
Result<std::any> parseLogOptions(Dispenser& d, const std::any& existing) {
  std::set<std::string> names;
  if (existing.has_value()) {
    // The pointer casts turn a value of another type into an error naming that type, where the
    // reference form would throw.
    const auto* values = std::any_cast<std::vector<ConfigValue>>(&existing);
    if (!values) return lib::Errorf("existing log values of unexpected type: %s", anyTypeName(existing));
    for (const ConfigValue& v : *values) {
      const auto* log = std::any_cast<namedCustomLog>(&v.Value);
      if (!log) return lib::Errorf("existing log value of unexpected type: %s", anyTypeName(v.Value));
      names.insert(log->name);
    }
  }
  std::vector<Warning> warnings;
  // The helper is built from a copy of d and has no state, options or matcher definitions, since
  // no site block encloses a global option.
  Helper h(d, &warnings);
  Result<std::vector<ConfigValue>> values = parseLogHelper(h, &names);
  if (!values) return values.error();
  // This function's result has no place for warnings, so they become an error instead of being
  // lost.
  if (!warnings.empty())
    return lib::Errorf("warnings found in parsing global log options: %s", warningsDetail(warnings));
  return std::move(*values);
}

// "off" is the only value accepted, stored as a string. The argument count is checked before the
// value, so "persist_config on x" fails for its extra argument, not for "on".
Result<std::any> parseOptPersistConfig(Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  if (!d.Next()) return d.ArgErr();
  const std::string value = d.Val();
  if (d.Next()) return d.ArgErr();
  if (value != "off") return d.Err("persist_config must be 'off'");
  return value;
}

}  // namespace ferni::ferniconfig::httpfernifile
