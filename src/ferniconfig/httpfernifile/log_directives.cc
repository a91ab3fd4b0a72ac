/*
 * Parses the logging directives of a site into configuration values. The registrations tie each
 * directive name to its parser at static initialization. The log forms go through parseLogHelper,
 * which walks the block, stores writer, encoder and core modules as raw JSON on a CustomLog, and
 * settles the name last, once it is known whether the block configured anything. The numbering of
 * unnamed site logs lives in the helper's State, so it follows the order in which blocks sharing
 * that state are parsed. The other parsers build a small JSON object that varsHandler turns into a
 * handler.
 */
#include "ferniconfig/httpfernifile/log_directives.h"

#include <any>
#include <string_view>
#include <utility>

#include "ferni/logging_writers.h"
#include "ferni/modules.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/log.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"
#include "lib/log/core.h"
#include "lib/log/encoder.h"
#include "lib/log/level.h"
#include "lib/time/duration.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

FERNI_REGISTER_DIRECTIVE("log", parseLog);
// Both spellings share one parser, which tells them apart by the directive's own token and warns
// only for skip_log.
FERNI_REGISTER(RegisterHandlerDirective("skip_log", parseLogSkip));
FERNI_REGISTER(RegisterHandlerDirective("log_skip", parseLogSkip));
FERNI_REGISTER(RegisterHandlerDirective("log_name", parseLogName));
FERNI_REGISTER(RegisterHandlerDirective("log_level", parseLogLevel));

constexpr std::string_view kVarsModuleID = "http.handlers.vars";

// A vars handler holding the variables of the JSON object vars. The module
// lives in a package above this one, so it is made through the registry.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> varsHandler(std::string_view vars) {
  Result<ModuleInfo> info = GetModule(kVarsModuleID);
  if (!info) return info.error();
  std::shared_ptr<Module> module = info->New();
  // The JSON is decoded through the type and record that the registry entry supplies, since the
  // concrete handler class isn't known here.
  if (Error err = StrictUnmarshalJSON(vars, *info->type, info->record(module.get()))) return err;
  auto handler = std::dynamic_pointer_cast<fernihttp::MiddlewareHandler>(module);
  if (!handler) return lib::Errorf("module %s is not an HTTP handler", kVarsModuleID);
  return handler;
}

template <class T>
std::string typeName(const T& v) {
  // typeid on a reference to a polymorphic object gives its dynamic type, so readModule, passing a
  // Module, gets the concrete class's name for its error.
  return lib::DemangledTypeName(typeid(v));
}

// Reads the module named by the current token (its arguments and block
// included) from the namespace; Interface is what it must implement, called
// what in the error.
template <class Interface>
Result<std::pair<std::shared_ptr<Module>, std::string>> readModule(Helper& h, std::string_view ns,
                                                                   std::string_view what) {
  // The name is copied before UnmarshalModule reads on, because callers need it as the module's
  // inline key. The token testwriter in "ferni.logging.writers" makes the id
  // "ferni.logging.writers.testwriter".
  std::string name = h.Val();
  std::string id(ns);
  id.append(".").append(name);
  Result<std::shared_ptr<Module>> module = voviridod::UnmarshalModule(h, id);
  if (!module) return module.error();
  // The interface check runs after the module has read its tokens, so a mistake in the module's
  // own block is reported first.
  if (dynamic_cast<Interface*>(module->get()) == nullptr)
    return h.Errf("module %s (%s) is not a %s", id, typeName(**module), what);
  return std::make_pair(std::move(*module), std::move(name));
}

// The output subdirective's writer: one of the built-in streams, or a writer
// module reading its own tokens.
Result<std::pair<std::shared_ptr<Module>, std::string>> outputWriter(Helper& h) {
  if (!h.NextArg()) return h.ArgErr();
  const std::string name = h.Val();
  if (name == "stderr") return std::make_pair(std::shared_ptr<Module>(std::make_shared<StderrWriter>()), name);
  if (name == "stdout") return std::make_pair(std::shared_ptr<Module>(std::make_shared<StdoutWriter>()), name);
  if (name == "discard") return std::make_pair(std::shared_ptr<Module>(std::make_shared<DiscardWriter>()), name);
  return readModule<WriterOpener>(h, "ferni.logging.writers", "WriterOpener");
}

Result<LogSampling> parseSampling(Helper& h) {
  while (h.NextArg()) {
  }  // arguments on the sampling line itself mean nothing
  LogSampling sampling;
  std::set<std::string, std::less<>> seen;
  // The nesting depth taken at the start makes NextBlock stop at this block's closing brace and
  // leave the rest to parseLogHelper. An empty block gives a default LogSampling.
  for (int nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string sub = h.Val();
    if (!seen.insert(sub).second) return h.Errf("'%s' specified more than once in the same sampling block", sub);
    if (sub == "interval") {
      if (!h.NextArg()) return h.ArgErr();
      Result<lib::Duration> interval = lib::ParseDuration(h.Val());
      if (!interval) return h.Errf("failed to parse interval: %v", interval.error());
      sampling.interval = interval->Nanoseconds();
    } else if (sub == "first" || sub == "thereafter") {
      if (!h.NextArg()) return h.ArgErr();
      // The bit size equals the width of int, so a number too large for it is a parse error and
      // the cast below can't lose bits.
      Result<int64_t> n = lib::ParseInt(h.Val(), 10, 8 * sizeof(int));
      if (!n) return h.Errf("failed to parse %s: %v", sub, n.error());
      (sub == "first" ? sampling.first : sampling.thereafter) = static_cast<int>(*n);
    } else {
      return h.Errf("unrecognized subdirective: %s", sub);
    }
  }
  return sampling;
}

// Compares the log's JSON with that of a fresh CustomLog. An empty sampling block still counts as
// configuration, as it is written out as "sampling":{}. When either marshaling fails the answer is
// false and the log is kept.
bool configuresNothing(const CustomLog& log) {
  Result<std::string> got = lib::json::Marshal(log);
  Result<std::string> empty = lib::json::Marshal(CustomLog());
  return got && empty && *got == *empty;
}

// The level name of a log_level argument: any letter case, warning for warn;
// only the levels an access log entry can take.
std::optional<std::string> accessLogLevel(std::string_view arg) {
  std::string name = lib::ToLowerASCII(arg);
  if (name == "warning") name = "warn";
  std::optional<lib::log::Level> level = lib::log::LevelFromName(name);
  if (!level) return std::nullopt;
  // A level outside these four gives no value, which parseLogLevel turns into its error. LevelName
  // gives one spelling, so Warn and warning both come out as warn.
  switch (*level) {
    case lib::log::Level::kDebug:
    case lib::log::Level::kInfo:
    case lib::log::Level::kWarn:
    case lib::log::Level::kError:
      return std::string(lib::log::LevelName(*level));
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::vector<ConfigValue>> parseLog(Helper& h) { return parseLogHelper(h, nullptr); }

Result<std::vector<ConfigValue>> parseLogHelper(Helper& h, std::set<std::string>* globalLogNames) {
  const bool global = globalLogNames != nullptr;
  h.Next();  // the directive's or option's name

  std::string logName;
  if (h.NextArg()) {
    logName = h.Val();
    if (h.NextArg()) return h.ArgErr();
  }
  if (global) {
    // The default name is filled in before the duplicate check, so two bare global options
    // collide, as do a bare "log" and "log default".
    if (logName.empty()) logName = "default";
    if (globalLogNames->contains(logName)) return h.Err("duplicate global log option for: " + logName);
    globalLogNames->insert(logName);
  }

  auto log = std::make_shared<CustomLog>();
  namedCustomLog value;
  std::set<std::string, std::less<>> seen;
  for (int nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string sub = h.Val();
    // These subdirectives hold a single value, so a repeat would overwrite the earlier one.
    // hostnames, include and exclude are absent because their lines add up.
    static const std::set<std::string, std::less<>> kOnce = {"output", "format", "level", "sampling", "core",
                                                             "no_hostname"};
    if (kOnce.contains(sub) && !seen.insert(sub).second)
      return h.Errf("'%s' subdirective specified more than once in the same log block", sub);

    if (sub == "output") {
      auto writer = outputWriter(h);
      if (!writer) return writer.error();
      // The module's name goes in under the "output" key beside its own fields, as in
      // {"output":"testwriter","path":"/var/log/a.log"}. When no object comes back, writer_raw
      // stays unset.
      if (auto raw = JSONModuleObject(*writer->first, "output", writer->second, h.warnings())) log->writer_raw = *raw;
    } else if (sub == "format") {
      if (!h.NextArg()) return h.ArgErr();
      auto encoder =
          readModule<lib::log::Encoder>(h, "ferni.logging.encoders", lib::DemangledTypeName(typeid(lib::log::Encoder)));
      if (!encoder) return encoder.error();
      if (auto raw = JSONModuleObject(*encoder->first, "format", encoder->second, h.warnings()))
        log->encoder_raw = *raw;
    } else if (sub == "core") {
      if (!h.NextArg()) return h.ArgErr();
      auto core = readModule<lib::log::Core>(h, "ferni.logging.cores", lib::DemangledTypeName(typeid(lib::log::Core)));
      if (!core) return core.error();
      if (auto raw = JSONModuleObject(*core->first, "module", core->second, h.warnings())) log->core_raw = *raw;
    } else if (sub == "level") {
      if (!h.NextArg()) return h.ArgErr();
      log->level = h.Val();
      if (h.NextArg()) return h.ArgErr();
    } else if (sub == "sampling") {
      Result<LogSampling> sampling = parseSampling(h);
      if (!sampling) return sampling.error();
      log->sampling = *sampling;
    } else if (sub == "include" || sub == "exclude") {
      if (!global) return h.Err(sub + " is not allowed in the log directive");
      std::vector<std::string> names = h.RemainingArgs();
      std::vector<std::string>& into = sub == "include" ? log->include : log->exclude;
      into.insert(into.end(), names.begin(), names.end());
    } else if (sub == "hostnames") {
      if (global) return h.Err("hostnames is not allowed in the log global options");
      std::vector<std::string> names = h.RemainingArgs();
      if (names.empty()) return h.ArgErr();
      value.hostnames.insert(value.hostnames.end(), names.begin(), names.end());
    } else if (sub == "no_hostname") {
      if (h.NextArg()) return h.ArgErr();
      value.noHostname = true;
    } else {
      return h.Errf("unrecognized subdirective: %s", sub);
    }
  }

  // This must be asked before include is filled in below; otherwise a site log with nothing but a
  // name would look configured.
  const bool nothing = configuresNothing(*log);
  // A given name is kept even if the block sets nothing, so "log mylog" yields the name with a
  // null log. An unnamed site log that sets nothing stays nameless and takes no number.
  if (global || !logName.empty()) {
    value.name = logName;
  } else if (!nothing) {
    // Unnamed site logs are numbered across the whole adaptation.
    std::any& counter = h.State()["logCounter"];
    // The first unnamed log finds an empty any and becomes log0; storing n + 1 makes the next one
    // log1. The counter must hold an int, or any_cast throws.
    const int n = counter.has_value() ? std::any_cast<int>(counter) : 0;
    value.name = lib::Sprintf("log%d", n);
    counter = n + 1;
  }
  // Ties a site log to the access logger of its own name: log0 includes "http.log.access.log0".
  // Global logs keep the include lines they were given.
  if (!global && !value.name.empty()) log->include = {"http.log.access." + value.name};
  if (!nothing) value.log = std::move(log);
  return std::vector<ConfigValue>{ConfigValue{"custom_log", std::move(value)}};
}

Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseLogSkip(Helper& h) {
  h.Next();  // the directive's name
  if (h.Val() == "skip_log")
    voviridod::logWarning("config.adapter.voviridod",
                          "the 'skip_log' directive is deprecated, please use 'log_skip' instead!");
  if (h.NextArg()) return h.ArgErr();
  // NextBlock is true only when the block holds something, so empty braces pass while a line
  // inside them is an error.
  if (h.NextBlock(0)) return h.Err("log_skip directive does not accept blocks");
  return varsHandler(R"({"log_skip":true})");
}

Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseLogName(Helper& h) {
  h.Next();  // the directive's name
  // Marshaling quotes and escapes the names, so the result can be spliced in unchanged. No
  // arguments give an empty list.
  Result<std::string> names = lib::json::Marshal(h.RemainingArgs());
  if (!names) return names.error();
  return varsHandler(R"({"access_logger_names":)" + *names + "}");
}

Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseLogLevel(Helper& h) {
  h.Next();  // the directive's name
  std::string arg;
  if (!h.AllArgs(&arg)) return h.ArgErr();
  if (h.NextBlock(0)) return h.Err("log_level directive does not accept blocks");
  std::optional<std::string> level = accessLogLevel(arg);
  if (!level) return h.Errf("invalid log level %q: expected DEBUG, INFO, WARN, or ERROR", arg);
  // Splicing without escaping works because accessLogLevel returns only one of four fixed level
  // names.
  return varsHandler(R"({"log_level":")" + *level + R"("})");
}

}  // namespace ferni::ferniconfig::httpfernifile
