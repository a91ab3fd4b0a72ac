/*
 * Turns the logging configuration into working loggers. openLogs provisions the sink, then the
 * default log, then the other named logs; each takes its writer from the shared pool by key and
 * combines it with an encoder and a level into a core. Logger later joins the cores of the logs
 * that admit a module. Each successful open records its key, and closeLogs gives back exactly
 * those references. The default logger and the plain log hold references of their own, so their
 * writers stay open when the configuration that opened them is cancelled.
 */
#include "ferni/logging.h"

#include <typeinfo>

#include "ferni/context.h"
#include "ferni/logging_internal.h"
#include "ferni/logging_writers.h"
#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni {

using lib::Errorf;
namespace log = lib::log;

namespace {

// The value the writer pool keeps for a key: the open writer, closed when
// the key's last user lets it go.
class WriterDestructor final : public Destructor {
 public:
  explicit WriterDestructor(WriteCloserPtr writer) : writer_(std::move(writer)) {}
  const WriteCloserPtr& writer() const { return writer_; }
  // Closes the writer even if a core still shares the pointer, so a logger that outlives its
  // configuration needs its own reference in the pool.
  Error Destruct() override { return writer_->Close(); }

 private:
  WriteCloserPtr writer_;
};

// A text with an optional dot after it, compared without building it.
struct Dotted {
  std::string_view text;
  bool dot;
  size_t size() const { return text.size() + (dot ? 1 : 0); }
  // Positions from the end of the text on read as the dot, so callers must stay below size().
  char operator[](size_t i) const { return i < text.size() ? text[i] : '.'; }
};

// With dots on both sides the match covers whole name parts: "http." begins "http.log." but not
// "httpx.".
bool beginsWith(const Dotted& s, const Dotted& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (s[i] != prefix[i]) return false;
  return true;
}

// A core that passes on only the entries whose logger name the log admits.
class FilteringCore final : public log::Core {
 public:
  FilteringCore(log::CorePtr inner, std::shared_ptr<const CustomLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  bool Enabled(log::Level level) const override { return inner_->Enabled(level); }
  log::CorePtr With(std::span<const log::Field> fields) const override {
    // The derived core is wrapped again; otherwise a logger with added fields would escape the
    // name rules.
    return std::make_shared<FilteringCore>(inner_->With(fields), log_);
  }
  // The name is tested here because Enabled sees only a level. An entry can therefore pass Enabled
  // and still be dropped, while Write does no filtering of its own.
  void Check(const log::Entry& entry, log::CheckedEntry& ce) const override {
    if (log_->loggerAllowed(entry.logger_name, false)) inner_->Check(entry, ce);
  }
  Error Write(const log::Entry& entry, std::span<const log::Field> fields) const override {
    return inner_->Write(entry, fields);
  }
  Error Sync() const override { return inner_->Sync(); }

 private:
  log::CorePtr inner_;
  std::shared_ptr<const CustomLog> log_;
};

// A module in detail, for messages: its type and its JSON members.
std::string describeModule(const Module& m) {
  std::string out = "&";
  out += lib::DemangledTypeName(typeid(m));
  const ModuleInfo info = m.FerniModule();
  std::string json;
  // encode returns an Error, so the negation means success. A module without a type or record, or
  // one that fails to encode, is shown with empty braces.
  if (info.type && info.record && !info.type->encode(json, info.record(const_cast<Module*>(&m)))) {
    out += json;
  } else {
    out += "{}";
  }
  return out;
}

// The returned pointer is borrowed from the loaded module: the caller must keep loaded->one for as
// long as it uses the interface.
template <class Interface>
Result<Interface*> loadedAs(const Result<LoadedModules>& loaded, std::string_view what) {
  auto* iface = dynamic_cast<Interface*>(loaded->one.get());
  if (iface == nullptr) return Errorf("module %s is not a %s", GetModuleID(loaded->one.get()), what);
  return iface;
}

}  // namespace

UsagePool& LogWriterPool() {
  // Never deleted, so writers can still be released while static objects are being destroyed at
  // exit.
  static auto* pool = new UsagePool();
  return *pool;
}

Result<log::Level> parseLevel(std::string_view text) {
  const Replacer repl;
  Result<std::string> replaced = repl.WithoutFile().ReplaceOrErr(text, true, true);
  if (!replaced) return Errorf("invalid log level: %w", replaced.error());
  // Letter case is dropped after the placeholders are replaced, so a replaced value of "WARN" also
  // gives kWarn. There are no aliases: "warning" is an error.
  const std::string name = lib::ToLowerASCII(*replaced);
  if (name.empty() || name == "info") return log::Level::kInfo;
  if (name == "debug") return log::Level::kDebug;
  if (name == "warn") return log::Level::kWarn;
  if (name == "error") return log::Level::kError;
  if (name == "panic") return log::Level::kPanic;
  if (name == "fatal") return log::Level::kFatal;
  return Errorf("unrecognized log level: %s", name);
}

// ---- BaseLog ----

Error BaseLog::provisionCommon(Context& ctx, Logging& logging) {
  // The writer comes first because the encoder may choose its format from it; the encoder and the
  // level must both be set before buildCore.
  if (!writer_raw.empty()) {
    Result<LoadedModules> loaded = ctx.LoadModule(*this, &BaseLog::writer_raw);
    if (!loaded) return Errorf("loading log writer module: %w", loaded.error());
    Result<WriterOpener*> opener = loadedAs<WriterOpener>(loaded, "log writer");
    if (!opener) return Errorf("loading log writer module: %w", opener.error());
    // Holding the module keeps the plain pointer in writer_opener_ valid.
    writer_module_ = loaded->one;
    writer_opener_ = *opener;
  } else {
    default_writer_ = std::make_shared<StderrWriter>();
    writer_opener_ = static_cast<StderrWriter*>(default_writer_.get());
  }

  // From here on the key is recorded in logging, so a failure further down leaves the writer to
  // closeLogs.
  Result<Logging::Opened> opened = logging.openWriter(*writer_opener_);
  if (!opened) {
    const Module& m = writer_module_ ? *writer_module_ : *default_writer_;
    return Errorf("opening log writer using %s: %w", describeModule(m), opened.error());
  }
  writer_ = opened->writer;

  Result<log::Level> lvl = parseLevel(level);
  if (!lvl) return lvl.error();
  level_ = *lvl;

  if (!encoder_raw.empty()) {
    Result<LoadedModules> loaded = ctx.LoadModule(*this, &BaseLog::encoder_raw);
    if (!loaded) return Errorf("loading log encoder module: %w", loaded.error());
    Result<log::Encoder*> enc = loadedAs<log::Encoder>(loaded, "log encoder");
    if (!enc) return Errorf("loading log encoder module: %w", enc.error());
    encoder_module_ = loaded->one;
    if (auto* cfd = dynamic_cast<ConfiguresFormatterDefault*>(encoder_module_.get())) {
      if (Error err = cfd->ConfigureDefaultFormat(*writer_opener_))
        return Errorf("configuring default format for encoder module: %w", err);
    }
    // This pointer shares ownership with the module but points at its encoder interface, so the
    // encoder keeps its module alive.
    encoder_ = std::shared_ptr<const log::Encoder>(encoder_module_, *enc);
  } else {
    encoder_ = newDefaultProductionLogEncoder(*writer_opener_);
  }

  buildCore();

  if (!core_raw.empty()) {
    Result<LoadedModules> loaded = ctx.LoadModule(*this, &BaseLog::core_raw);
    if (!loaded) return Errorf("loading log core module: %w", loaded.error());
    Result<log::Core*> extra = loadedAs<log::Core>(loaded, "log core");
    if (!extra) return Errorf("loading log core module: %w", extra.error());
    // The extra core joins outside the sampler and the level check of the built core, so neither
    // applies to it.
    core_ = log::NewTee({core_, log::CorePtr(loaded->one, *extra)});
  }
  return {};
}

void BaseLog::buildCore() {
  // A discarding log gets a core that does nothing, and skips the encoder and the sampler.
  if (dynamic_cast<const DiscardWriter*>(writer_opener_) != nullptr) {
    core_ = log::NopCore();
    return;
  }
  core_ = log::NewCore(encoder_->Clone(), writer_, level_);
  if (sampling) {
    // Zero stands for a default in each member: sampling with only first set to 5 gives an
    // interval of one second, first 5 and thereafter 100.
    const lib::Duration interval(sampling->interval != 0 ? sampling->interval : lib::kSecond.Nanoseconds());
    core_ = log::NewSampler(core_, interval, sampling->first != 0 ? sampling->first : 100,
                            sampling->thereafter != 0 ? sampling->thereafter : 100);
  }
}

BaseLog::Options BaseLog::buildOptions() const {
  Options out;
  // The caller is the source position of the log call itself, so there are
  // no frames for with_caller_skip to skip.
  if (with_caller) out.options.add_caller = true;
  // An empty text must not reach parseLevel, which reads it as info and would set a stack level
  // nobody asked for.
  if (!with_stacktrace.empty()) {
    Result<log::Level> lvl = parseLevel(with_stacktrace);
    if (!lvl) {
      out.err = Errorf("setting up default Ferni log: %w", lvl.error());
      return out;
    }
    out.options.stack_level = *lvl;
  }
  return out;
}

// ---- CustomLog, SinkLog ----

Error CustomLog::provision(Context& ctx, Logging& logging) {
  if (Error err = provisionCommon(ctx, logging)) return err;
  // The checks below relate the two lists to each other, so one list alone needs none.
  if (include.empty() || exclude.empty()) return {};
  for (const std::string& in : include) {
    for (const std::string& ex : exclude)
      if (in == ex) return Errorf("include and exclude must not intersect, but found %s in both lists", in);
  }
  // Each include entry must lie above or below some exclude entry. Include "http.log" with exclude
  // "http" passes, as "http.log." begins with "http."; include "http" with exclude "admin" alone
  // fails.
  for (const std::string& in : include) {
    bool nested = false;
    for (const std::string& ex : exclude) {
      const std::string a = in + ".";
      const std::string b = ex + ".";
      if (a.starts_with(b) || b.starts_with(a)) {
        nested = true;
        break;
      }
    }
    if (!nested) {
      return Errorf(
          "when both include and exclude are populated, each element must be a superspace or subspace of one in "
          "the other list; check '%s' in include",
          in);
    }
  }
  return {};
}

bool CustomLog::loggerAllowed(std::string_view name, bool module_id) const {
  if (include.empty() && exclude.empty()) return true;
  // The empty name, "*" and "." are compared as they stand, without a dot added.
  const bool add_dot = !(name.empty() || name == "*" || name == ".");
  const bool is_dot = name == ".";
  const Dotted subject{name, add_dot};

  bool included = false;
  size_t accept = 0;
  // The longest matching namespace on each side decides. With include "http" and exclude
  // "http.log", the name "http.log.access" gives accept 4 and reject 8 and is refused;
  // "http.handlers" gives 4 and 0 and is admitted.
  for (const std::string& ns : include) {
    const Dotted space{ns, true};
    // For a module ID the match also runs the other way: module "http" passes include "http.log",
    // because a logger below it may carry that name. Single entries are tested later, in
    // FilteringCore.
    if (beginsWith(subject, space) || (module_id && beginsWith(space, subject))) {
      included = true;
      accept = std::max(accept, ns.size());
    }
  }
  if (!include.empty() && !included) return false;

  bool rejected = false;
  size_t reject = 0;
  for (const std::string& ns : exclude) {
    // A wildcard exclusion ends the matter at once, whatever include matched.
    if ((ns == "*" && !is_dot) || (ns == "." && is_dot)) return false;
    if (beginsWith(subject, Dotted{ns, true})) {
      rejected = true;
      reject = std::max(reject, ns.size());
    }
  }
  if (reject > accept) return false;
  // Once a non-empty include entry has matched, a tie needs the same namespace in both lists,
  // which provision refuses. With no include list, a name passes when no exclusion matched.
  return accept > reject || (include.empty() && !rejected);
}

Error SinkLog::provision(Context& ctx, Logging& logging) {
  if (Error err = provisionCommon(ctx, logging)) return err;
  Options opts = buildOptions();
  if (opts.err) return opts.err;
  // provisionCommon has just opened the writer, so Take finds its key in the pool. The pin keeps
  // the plain log's writer open after this configuration lets go.
  logging_internal::redirectPlainLog(log::Logger(core_, std::move(opts.options)),
                                     logging_internal::WriterPin::Take(writer_opener_->WriterKey()));
  return {};
}

// ---- Logging ----

Result<Logging::Opened> Logging::openWriter(WriterOpener& opener) {
  const std::string key = opener.WriterKey();
  // The function runs only when the pool has no entry for the key; otherwise the call adds a
  // reference to the writer already open.
  UsagePool::Loaded loaded = LogWriterPool().LoadOrNew(key, [&]() -> Result<std::shared_ptr<Destructor>> {
    Result<WriteCloserPtr> w = opener.OpenWriter();
    if (!w) return w.error();
    return std::shared_ptr<Destructor>(std::make_shared<WriterDestructor>(std::move(*w)));
  });
  // A failed construction takes the references of its waiters with it.
  if (loaded.err) return loaded.err;
  // Recorded once per successful open, even for a key already in the list: two logs sharing a
  // writer hold two references, and closeLogs must drop both.
  writer_keys_.push_back(key);
  return Opened{static_cast<const WriterDestructor&>(*loaded.value).writer(), !loaded.loaded};
}

void Logging::closeLogs() {
  // The keys are moved out first, so a second call releases nothing twice.
  std::vector<std::string> keys = std::move(writer_keys_);
  writer_keys_.clear();
  for (const std::string& key : keys) logging_internal::releaseWriter(key);
}

Error Logging::openLogs(Context& ctx) {
  // Registered before the first writer opens, so a setup that fails halfway still gives back what
  // it took. This object must still exist when ctx is cancelled.
  ctx.OnCancel([this] { closeLogs(); });

  if (sink) {
    if (Error err = sink->provision(ctx, *this)) return Errorf("setting up sink log: %w", err);
  }
  if (Error err = setupNewDefault(ctx)) return err;

  for (auto it = logs.begin(); it != logs.end();) {
    if (it->first == "default") {
      ++it;
      continue;
    }
    // A log configured as null is set up with the defaults.
    if (!it->second) it->second = std::make_shared<CustomLog>();
    if (Error err = it->second->provision(ctx, *this)) return Errorf("setting up custom log '%s': %w", it->first, err);
    // Nothing is encoded for a log that discards; its writer key stays.
    if (dynamic_cast<const DiscardWriter*>(it->second->writer_opener_) != nullptr) {
      // erase returns the next entry, so the loop must not advance again.
      it = logs.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

Error Logging::setupNewDefault(Context& ctx) {
  // The lookup adds an empty slot when the name is absent, so from here on logs is not empty and
  // Logger no longer falls back to the process default.
  std::shared_ptr<CustomLog>& slot = logs["default"];
  // A log named "default" without members is a default log all the same.
  const bool fresh = slot == nullptr;
  if (fresh) slot = std::make_shared<CustomLog>();
  std::shared_ptr<CustomLog> log = slot;

  // Built before provisioning, so a bad with_stacktrace fails before a writer is opened.
  BaseLog::Options opts = log->buildOptions();
  if (opts.err) return Errorf("setting up default log: %w", opts.err);
  if (Error err = log->provision(ctx, *this)) return Errorf("setting up default log: %w", err);

  log::Logger logger(std::make_shared<FilteringCore>(log->core(), log), std::move(opts.options));
  // A fresh default log takes the plain log with it; it writes to standard
  // error, which never closes.
  if (fresh) logging_internal::redirectPlainLog(logger, {});

  // The pin is taken while this configuration still holds its own reference, so the writer cannot
  // close in between.
  logging_internal::ReplacedDefault old = logging_internal::installDefault(
      {log, logger}, logging_internal::WriterPin::Take(log->writer_opener_->WriterKey()));

  auto keyOf = [](const CustomLog* l) {
    return l != nullptr && l->hasWriterModule() ? l->writerOpener()->WriterKey() : std::string();
  };
  // A log without a writer module counts as the empty key, so replacing one such default with
  // another is not announced.
  if (keyOf(old.log.get()) != keyOf(log.get())) {
    std::string from;
    if (old.log && old.log->writerOpener()) from = old.log->writerOpener()->String();
    old.logger.Info("redirected default logger", log::String("from", from),
                    log::String("to", log->writerOpener()->String()));
  }
  // Runs after the notice above, so that a notice that went into the buffer is replayed too.
  if (const auto* buffer = dynamic_cast<const log::BufferCore*>(old.logger.core().get())) buffer->FlushTo(logger);
  // The old logger's writer may close here, so nothing may be written through that logger
  // afterwards.
  old.pin.Release();
  return {};
}

lib::log::Logger Logging::Logger(const Module* module) const {
  const std::string id = module != nullptr ? module->FerniModule().ID.str() : std::string();
  // Logs not set up (openLogs always makes "default"): the default logger.
  if (logs.empty()) return Log().Named(id);
  std::vector<log::CorePtr> cores;
  std::optional<log::LoggerOptions> options;
  for (const auto& [name, custom] : logs) {
    // Logs that cannot admit any logger of this module are left out now, which spares their test
    // on every entry.
    if (!custom || !custom->core() || !custom->loggerAllowed(id, true)) continue;
    if (!custom->hasRules()) {
      cores.push_back(custom->core());
      continue;
    }
    cores.push_back(std::make_shared<FilteringCore>(custom->core(), custom));
    // The options come from the first admitted log with rules, in the name order of the map. If
    // building them fails, the error is logged and the part already built is used.
    if (!options) {
      BaseLog::Options built = custom->buildOptions();
      if (built.err) {
        Log().Error("building options for logger", log::String("module", id), log::Err(built.err));
      }
      options = std::move(built.options);
    }
  }
  return log::Logger(log::NewTee(std::move(cores)), options.value_or(log::LoggerOptions{})).Named(id);
}

}  // namespace ferni
