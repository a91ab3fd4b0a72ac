/*
 * Changes, runs and stops the process's configuration. A change edits the raw JSON document in
 * place, encodes and indexes it, decodes it into a new Config, provisions and starts that, makes
 * it current and then stops the previous one; a failure after the edit puts the old document back
 * and leaves the old configuration running. Load() and the config loaders both go through
 * changeConfig(), which holds the raw-document lock from start to end, while the current context
 * has a lock of its own, taken second and held briefly.
 */
#include "ferni/lifecycle.h"

#include <mutex>
#include <shared_mutex>

#include "ferni/admin_identity.h"
#include "ferni/admin_remote.h"
#include "ferni/admin_server.h"
#include "ferni/config_access.h"
#include "ferni/core_metrics.h"
#include "ferni/dirs.h"
#include "ferni/filesystems.h"
#include "ferni/lifecycle_internal.h"
#include "ferni/logging.h"
#include "ferni/notify/notify.h"
#include "ferni/process_runtime.h"
#include "ferni/storage_converter.h"
#include "lib/async/spawn.h"
#include "lib/async/timer.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/json/parse.h"
#include "morvane/default_config.h"
#include "morvane/filestorage.h"

namespace ferni {

using lib::Errorf;
namespace json = lib::json;
namespace log = lib::log;

const Error& errConfigUnchanged() {
  static const Error kError{"config is unchanged"};
  return kError;
}

namespace {

// The running document and what was derived from it; guarded by mu, which a
// change holds for writing from start to end.
struct RawConfig {
  std::shared_mutex mu;
  // The document sits under "config" in a wrapper object, so paths begin with "/config"; a null
  // member stands for no configuration.
  json::Value root = [] {
    json::Value v = json::Value::MakeObject();
    v.set("config", json::Value());
    return v;
  }();
  std::string json_text;  // encoding of the document after the last successful change
  // Maps an "@id" text to the path of its object; unset until a change succeeds and again after
  // Stop().
  std::optional<std::map<std::string, std::string>> index;
};
// Allocated once and never destroyed, so threads still running while the process ends can keep
// using it; the same holds for the other accessors of this kind below.
RawConfig& rawConfig() {
  static RawConfig* r = new RawConfig;
  return *r;
}

// The running configuration. Taken after the raw-document lock when both are held.
struct Current {
  std::shared_mutex mu;
  Context ctx;
};
Current& current() {
  static Current* c = new Current;
  return *c;
}

struct Directories {
  std::mutex mu;
  std::string autosave_path;
  std::shared_ptr<morvane::FileStorage> default_storage;
};
Directories& directories() {
  static Directories* d = [] {
    auto* dirs = new Directories;
    dirs->autosave_path = lib::PathJoin(AppConfigDir(), "autosave.json");
    dirs->default_storage = std::make_shared<morvane::FileStorage>(AppDataDir());
    return dirs;
  }();
  return *d;
}

std::shared_ptr<morvane::Storage> defaultFileStorage() {
  Directories& d = directories();
  std::lock_guard lock(d.mu);
  return d.default_storage;
}

// Where the last configuration came from, for comparison in lastConfigMatches(); empty strings and
// a null function mean that nothing is recorded.
struct LastConfig {
  std::shared_mutex mu;
  std::string file, adapter;
  std::function<Error(std::string, std::string)> reload;
};
LastConfig& lastConfig() {
  static LastConfig* l = new LastConfig;
  return *l;
}

// The text of a numeric "@id": plain decimal for exponents from -4 to 20,
// exponent form with at least two exponent digits otherwise.
std::string numericID(double v) {
  // The exponent is read back from the exponent form to pick the notation: 1500000 has exponent 6
  // and becomes plain decimal, 1e21 has 21 and keeps the exponent form.
  std::string e = lib::FormatFloat(v, 'e', -1);
  int exp = 0;
  if (size_t at = e.find('e'); at != std::string::npos) exp = std::stoi(e.substr(at + 1));
  if (v != 0 && (exp < -4 || exp > 20)) return e;
  return lib::FormatFloat(v, 'f', -1);
}

// Puts the running document back after a failed change.
Error restoreRawConfig(RawConfig& rc, Error err) {
  // No change has succeeded since the start or the last Stop(), so there is no old text to parse.
  if (rc.json_text.empty()) {
    rc.root.set("config", json::Value());
    return err;
  }
  json::ParseOptions opts;
  opts.numbers_as_double = true;
  lib::Result<json::Value> old = json::Parse(rc.json_text, opts);
  if (!old) return lib::WithCleanupError(err, "restoring old config", old.error());
  rc.root.set("config", std::move(*old));
  return err;
}

Error provisionContext(std::shared_ptr<Config> cfg, std::unique_ptr<LocalAdminChange>* admin, Context& out);
Error finishSettingUp(Context& ctx, Config& cfg);
void unsyncedStop(Context ctx);
// Emits an event through the configuration's events app, when it has one.
void emitEvent(Context& ctx, std::string_view name);

// The storage of the running configuration, for undoing a failed load's
// change of the process-wide default.
void restoreDefaultStorage() {
  // A failed load has not replaced the current context yet, so this still yields the configuration
  // whose storage was the default before.
  Context running = ActiveContext();
  if (running.hasConfig()) morvane::SetDefaultStorage(running.config()->storage);
}

// Provisions cfg and, given where to prepare its admin endpoint, starts its
// apps; without (validation) nothing starts and the admin settings are only
// checked. The caller commits the prepared endpoint once cfg is current.
Error run(std::shared_ptr<Config> cfg, std::unique_ptr<LocalAdminChange>* admin, Context& out) {
  Error err = provisionContext(cfg, admin, out);
  if (err) {
    coreMetrics().config_success->Set(0);
    return err;
  }
  if (!admin) return err;
  Config& c = *out.config();

  auto fail = [&](Error e) {
    coreMetrics().config_success->Set(0);
    c.cancel_func(Errorf("configuration start error: %w", e));
    restoreDefaultStorage();
    return e;
  };
  // Holds the names whose Start() succeeded, so a failure stops just those: if the third of three
  // apps fails, the first two are stopped and the third is not.
  std::vector<std::string> started;
  for (auto& [name, mod] : c.apps) {
    auto* app = dynamic_cast<ferni::App*>(mod.get());
    if (!app) continue;
    if (Error start_err = app->Start()) {
      for (const std::string& prev : started) {
        auto* prev_app = dynamic_cast<ferni::App*>(c.apps[prev].get());
        // A failing Stop() is added to the start error and the loop goes on, so the remaining apps
        // are still stopped.
        if (Error stop_err = prev_app->Stop())
          start_err = lib::WithCleanupError(start_err, "aborting app " + prev, stop_err);
      }
      return fail(Errorf("%s app module: start: %w", name, start_err));
    }
    started.push_back(name);
  }
  coreMetrics().config_success->Set(1);
  coreMetrics().config_success_time->SetToCurrentTime();
  emitEvent(out, "started");
  if (Error e = finishSettingUp(out, c)) {
    // the generation will not become current: its started apps must not keep running
    for (const std::string& name : started) {
      if (Error stop_err = dynamic_cast<ferni::App*>(c.apps[name].get())->Stop())
        e = lib::WithCleanupError(e, "stopping app " + name, stop_err);
    }
    return fail(e);
  }
  return {};
}

Error provisionContext(std::shared_ptr<Config> cfg, std::unique_ptr<LocalAdminChange>* admin, Context& out) {
  // A null document still gets a generation with logs, storage and admin settings, built from an
  // empty Config.
  if (!cfg) cfg = std::make_shared<Config>();
  std::pair<Context, CancelCauseFunc> made = Context::NewContextWithCause(Context::Over(lib::async::Background(), cfg));
  Context& ctx = made.first;
  const CancelCauseFunc& cancel = made.second;
  // Kept in the config so that whoever retires this generation later can cancel its context.
  cfg->cancel_func = cancel;
  out = ctx;

  auto fail = [&](Error e) {
    cancel(Errorf("configuration error: %w", e));
    restoreDefaultStorage();
    return e;
  };

  if (!cfg->logging) cfg->logging.emplace();
  // Logs are opened first, and also without a logging section, so that the later steps run with
  // them in place.
  if (Error e = cfg->logging->openLogs(ctx)) return fail(e);

  cfg->file_systems = std::make_shared<FileSystemMap>();
  cfg->apps.clear();
  cfg->failed_apps.clear();

  if (!cfg->storage_raw.empty()) {
    lib::Result<LoadedModules> loaded = ctx.LoadModule(*cfg, &Config::storage_raw);
    if (!loaded) return fail(Errorf("loading storage module: %w", loaded.error()));
    auto* conv = dynamic_cast<StorageConverter*>(loaded->one.get());
    if (!conv) Panic(lib::Sprintf("module %s is not a storage converter", GetModuleID(loaded->one.get())));
    lib::Result<std::shared_ptr<morvane::Storage>> storage = conv->MorvaneStorage();
    if (!storage) return fail(Errorf("creating storage value: %w", storage.error()));
    cfg->storage = std::move(*storage);
  } else {
    cfg->storage = defaultFileStorage();
  }
  // Comes before the admin endpoint and the apps, so modules that use the process-wide default
  // during their setup get this configuration's storage; fail() reverses it.
  morvane::SetDefaultStorage(cfg->storage);

  Error admin_err;
  if (admin) {
    lib::Result<std::unique_ptr<LocalAdminChange>> prepared = prepareLocalAdminServer(*cfg, ctx);
    if (prepared) *admin = std::move(*prepared);
    else admin_err = prepared.error();
  } else {
    admin_err = checkLocalAdminSettings(*cfg);
  }
  if (admin_err) return fail(Errorf("starting ferni administration endpoint: %v", admin_err));

  std::vector<std::string> names;
  for (const auto& [name, raw] : cfg->apps_raw) names.push_back(name);
  for (const std::string& name : names) {
    lib::Result<std::shared_ptr<Module>> app = ctx.App(name);
    if (!app) return fail(app.error());
  }
  return {};
}

// Applies a document that a config loader fetched.
Error applyLoadedConfig(const log::Logger& logger, std::string_view doc) {
  logger.Info("applying dynamically-loaded config");
  // Takes the raw-document lock, so this must never run on a thread that is already inside a
  // change.
  Error err = changeConfig("POST", "/config", doc, "", false);
  if (lib::Is(err, errConfigUnchanged())) return err;
  if (err) {
    logger.Error("failed to run dynamically-loaded config", log::Err(err));
    return err;
  }
  logger.Info("successfully applied dynamically-loaded config");
  return {};
}

lib::async::Task<void> configLoaderLoop(Context ctx, std::shared_ptr<Module> loader_mod, lib::Duration delay,
                                        log::Logger logger) {
  auto* loader = dynamic_cast<ConfigLoader*>(loader_mod.get());
  while (true) {
    // The delay comes before the first fetch too. Stopping the configuration cancels ctx, which
    // ends the sleep with an error and the loop with it.
    if (Error err = co_await lib::async::Sleep(ctx.ctx(), delay.ToChrono())) {
      logger.Info("stopping dynamic config loading");
      co_return;
    }
    lib::Result<std::optional<std::string>> doc = co_await lib::async::RunBlocking([&] { return loader->LoadConfig(ctx); });
    if (!doc) {
      logger.Error("failed loading dynamic config; will retry", log::Err(doc.error()));
      continue;
    }
    if (!doc->has_value()) {
      logger.Info("dynamically-loaded config was nil; will retry");
      continue;
    }
    Error err = co_await lib::async::RunBlocking([&] { return applyLoadedConfig(logger, **doc); });
    if (lib::Is(err, errConfigUnchanged())) {
      logger.Info("dynamically-loaded config was unchanged; will retry");
      continue;
    }
    // After a successful change the new configuration has started a loop of its own if it asks for
    // one, so this one ends.
    co_return;
  }
}

// Runs after the apps have started but before the context becomes current; an error makes run()
// stop the apps again.
Error finishSettingUp(Context& ctx, Config& cfg) {
  if (Error e = manageIdentity(cfg, ctx, defaultFileStorage()))
    return Errorf("provisioning remote admin endpoint: %v", e);
  if (Error e = replaceRemoteAdminServer(cfg, ctx)) return Errorf("provisioning remote admin endpoint: %v", e);

  if (!cfg.admin || !cfg.admin->config || cfg.admin->config->load_raw.empty()) return {};
  ConfigSettings& settings = *cfg.admin->config;
  lib::Result<LoadedModules> loaded = ctx.LoadModule(settings, &ConfigSettings::load_raw);
  if (!loaded) return Errorf("loading config loader module: %v", loaded.error());
  std::shared_ptr<Module> loader_mod = loaded->one;
  auto* loader = dynamic_cast<ConfigLoader*>(loader_mod.get());
  if (!loader) Panic(lib::Sprintf("module %s is not a config loader", GetModuleID(loader_mod.get())));

  log::Logger logger = Log().Named("config_loader").With(
      log::String("module", std::string(loader_mod->FerniModule().ID.Name())),
      log::Int("load_delay", settings.load_delay.Nanoseconds()));

  // Without a positive delay there is a single fetch, made now. A failed fetch fails the whole
  // change, whereas a failure to apply the document is just logged, since that happens in a
  // separate task.
  if (settings.load_delay.Nanoseconds() <= 0) {
    lib::Result<std::optional<std::string>> doc = loader->LoadConfig(ctx);
    if (!doc) return Errorf("loading dynamic config from %s: %v", lib::DemangledTypeName(typeid(*loader_mod)), doc.error());
    // The change that set up this loader still holds the raw-document lock;
    // apply the fetched document once it has finished.
    std::string text = doc->value_or(std::string("null"));
    // Logger and text are passed as parameters because a coroutine lambda's captures would die
    // with the temporary lambda, while parameters are kept in its frame.
    ProcessRuntime().Spawn([](log::Logger logger, std::string text) -> lib::async::Task<void> {
      co_await lib::async::RunBlocking([&] { return applyLoadedConfig(logger, text); });
    }(logger, std::move(text)));
    return {};
  }
  ProcessRuntime().Spawn(configLoaderLoop(ctx, loader_mod, settings.load_delay, logger));
  return {};
}

void unsyncedStop(Context ctx) {
  Config* cfg = ctx.config();
  if (!cfg) return;
  emitEvent(ctx, "stopping");
  for (auto& [name, mod] : cfg->apps) {
    if (auto* app = dynamic_cast<ferni::App*>(mod.get())) {
      if (Error err = app->Stop()) lib::log::PlainLog(lib::Sprintf("[ERROR] stop %s: %v", name, err));
    }
  }
  // Cancelled last, so apps can still use the context while they stop.
  if (cfg->cancel_func) cfg->cancel_func(Error("stopping apps"));
}

// Decodes the document, runs it, swaps it in, stops the old one and
// autosaves. The caller holds the raw-document lock.
Error unsyncedDecodeAndRun(std::string_view text, bool allow_persist) {
  // "@id" members exist only for the admin API: remove them from the parsed
  // document (a textual removal could corrupt strings that contain them).
  lib::Result<std::string> stripped = RemoveMetaFields(text);
  if (!stripped) return stripped.error();
  // Stays null for a "null" document: provisioning then makes an empty Config of its own, and the
  // autosave below is skipped.
  std::shared_ptr<Config> cfg;
  if (*stripped != "null") {
    cfg = std::make_shared<Config>();
    if (Error err = StrictUnmarshalJSON(*stripped, *cfg)) return err;
  }

  Context new_ctx;
  // Until it is committed, the running admin endpoint stays as it is: a load
  // that fails must not take it away or open it to other clients.
  std::unique_ptr<LocalAdminChange> admin;
  // The new apps start while the old ones still run, and on failure the old ones are left alone.
  if (Error err = run(cfg, &admin, new_ctx)) return err;

  Context old_ctx;
  {
    // The lock covers just the swap, so ActiveContext() does not wait while the old apps stop.
    Current& cur = current();
    std::unique_lock lock(cur.mu);
    old_ctx = cur.ctx;
    cur.ctx = new_ctx;
  }
  admin->Commit();
  unsyncedStop(old_ctx);

  if (!allow_persist || !cfg) return {};
  if (cfg->admin && cfg->admin->config && cfg->admin->config->persist == false) return {};
  std::string path = ConfigAutosavePath();
  std::string dir = lib::PathJoin(path, "..");
  log::Logger logger = Log();
  // From here on failures are logged and not returned, because the new configuration is already
  // running.
  if (Error err = lib::MkdirAll(dir, 0700)) {
    logger.Error("unable to create folder for config autosave", log::String("dir", dir), log::Err(err));
    return {};
  }
  // Saves text and not the stripped form, so the "@id" members survive a restart that resumes from
  // the file.
  if (Error err = lib::WriteFileAtomic(path, text, 0600)) {
    logger.Error("unable to autosave config", log::String("file", path), log::Err(err));
    return {};
  }
  logger.Info("autosaved config (load with --resume flag)", log::String("file", path));
  return {};
}

}  // namespace

Error changeConfig(std::string_view method, std::string_view path, std::string_view input, std::string_view if_match,
                   bool force) {
  if (method == "GET" || method == "HEAD" || method == "TRACE" || method == "CONNECT" || method == "OPTIONS")
    return Error("method not allowed");
  RawConfig& rc = rawConfig();
  // Held until the new configuration runs or the old document is back. The mutex is not recursive,
  // so code reached from here must not call changeConfig(), Stop(), readConfig() or
  // configObjectPath() on this thread.
  std::unique_lock lock(rc.mu);

  if (!if_match.empty()) {
    // An accepted header looks like "/config/apps 00000000000000ab", quotes included: a path,
    // white space and 16 hex digits.
    if (if_match.size() < 2 || if_match.front() != '"' || if_match.back() != '"')
      return MakeAPIError(400, Error("malformed If-Match header; expect quoted string"));
    std::vector<std::string_view> fields = lib::Fields(if_match.substr(1, if_match.size() - 2));
    if (fields.size() != 2)
      return MakeAPIError(400, Error("malformed If-Match header; expect format \"<path> <hash>\""));
    std::string current_text;
    // The hash covers the value at the header's path, which may differ from the path being
    // changed; checking under the lock keeps another change from coming in between.
    if (Error err = unsyncedConfigAccess(rc.root, "GET", fields[0], "", &current_text)) return err;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(lib::XXHash64(current_text, 0)));
    if (fields[1] != std::string_view(hex, 16))
      return MakeAPIError(412, Error("If-Match header did not match current config hash"));
  }

  // Edits the document in place, so failures after this must go through restoreRawConfig().
  if (Error err = unsyncedConfigAccess(rc.root, method, path, input, nullptr)) return err;
  // Deleting the whole document leaves no document: the empty configuration.
  if (!rc.root.find("config")) rc.root.set("config", json::Value());

  lib::Result<std::string> new_text = encodeRawConfig(*rc.root.find("config"));
  if (!new_text) return restoreRawConfig(rc, MakeAPIError(400, Errorf("encoding new config: %v", new_text.error())));

  // The comparison uses the re-encoded document, so input that differs just in white space between
  // tokens counts as unchanged. After Stop() the stored text is empty and does not match.
  if (!force && *new_text == rc.json_text) {
    Log().Info("config is unchanged");
    return errConfigUnchanged();
  }

  // Built before anything runs, so a duplicate ID is refused early, and stored after success, so
  // lookups never see the index of a rejected document.
  std::map<std::string, std::string> index;
  if (Error err = indexConfigObjects(*rc.root.find("config"), "/config", index))
    return restoreRawConfig(rc, MakeAPIError(400, Errorf("indexing config: %v", err)));

  if (Error err = unsyncedDecodeAndRun(*new_text, true))
    return restoreRawConfig(rc, Errorf("loading new config: %w", err));

  // Must stay after the run: restoreRawConfig() needs the old text if that fails.
  rc.json_text = std::move(*new_text);
  rc.index = std::move(index);
  return {};
}

Error Load(std::string_view json, bool force) {
  notify::Reloading();
  Error err = changeConfig("POST", "/config", json, "", force);
  if (lib::Is(err, errConfigUnchanged())) err = Error();
  if (err) notify::Error(err, 0);
  // a failed change leaves the running configuration running
  notify::Ready();
  return err;
}

Error Run(const Config& cfg) {
  // Goes through JSON so that the raw document matches what runs; the running Config is a decoded
  // copy, not cfg itself.
  lib::Result<std::string> text = json::Marshal(cfg);
  if (!text) return text.error();
  return Load(*text, true);
}

Error readConfig(std::string_view path, std::string* out) {
  RawConfig& rc = rawConfig();
  std::shared_lock lock(rc.mu);
  return unsyncedConfigAccess(rc.root, "GET", path, "", out);
}

Error Validate(std::shared_ptr<Config> cfg) {
  Context ctx;
  if (Error err = run(std::move(cfg), nullptr, ctx)) return err;
  // Uses ctx because cfg was moved from, and cancels since no later stop will do it for this
  // generation.
  ctx.config()->cancel_func(Error("validation complete"));
  return {};
}

Error Stop() {
  RawConfig& rc = rawConfig();
  // Waits for a change in progress, then takes the two locks in the same order as changeConfig().
  std::unique_lock lock(rc.mu);
  Context old_ctx;
  {
    Current& cur = current();
    std::unique_lock cur_lock(cur.mu);
    old_ctx = cur.ctx;
    cur.ctx = Context();
  }
  unsyncedStop(old_ctx);
  // Forgetting the text lets the same document be loaded again without being taken for unchanged.
  rc.json_text.clear();
  rc.index.reset();
  rc.root.set("config", json::Value());
  return {};
}

// Returns a copy, which a caller can keep using after the current context has been replaced.
Context ActiveContext() {
  Current& cur = current();
  std::shared_lock lock(cur.mu);
  return cur.ctx;
}

// Walks the document depth first, extending the path by member name or array position:
// {"apps":{"http":{"@id":"x"}}} under "/config" gives x the path "/config/apps/http". On error the
// index may be partly filled, so the caller must discard it.
Error indexConfigObjects(const json::Value& v, std::string_view path, std::map<std::string, std::string>& index) {
  if (v.isObject()) {
    for (const json::Value::Member& m : v.object()) {
      if (m.name == "@id") {
        // Number and string IDs share one namespace: 1 and "1" collide.
        std::string id;
        if (m.value.isString()) id = m.value.string();
        else if (m.value.isNumber()) id = numericID(m.value.number().toDouble().value_or(0));
        else return Errorf("%s: %s field must be a string or number", path, "@id");
        if (auto it = index.find(id); it != index.end())
          return Errorf("duplicate ID '%s' found at %s and %s", id, it->second, path);
        index.emplace(id, std::string(path));
        continue;
      }
      if (Error err = indexConfigObjects(m.value, lib::PathJoin(path, m.name), index)) return err;
    }
  } else if (v.isArray()) {
    const auto& arr = v.array();
    for (size_t i = 0; i < arr.size(); i++) {
      if (Error err = indexConfigObjects(arr[i], lib::PathJoin(path, std::to_string(i)), index)) return err;
    }
  }
  return {};
}

std::optional<std::string> configObjectPath(std::string_view id) {
  RawConfig& rc = rawConfig();
  std::shared_lock lock(rc.mu);
  if (!rc.index) return std::nullopt;
  auto it = rc.index->find(std::string(id));
  if (it == rc.index->end()) return std::nullopt;
  return it->second;
}

std::string ConfigAutosavePath() {
  Directories& d = directories();
  std::lock_guard lock(d.mu);
  return d.autosave_path;
}

void recomputeDirectories() {
  Directories& d = directories();
  std::lock_guard lock(d.mu);
  d.autosave_path = lib::PathJoin(AppConfigDir(), "autosave.json");
  d.default_storage = std::make_shared<morvane::FileStorage>(AppDataDir());
}

void SetLastConfig(std::string file, std::string adapter, std::function<Error(std::string, std::string)> reload) {
  LastConfig& l = lastConfig();
  std::unique_lock lock(l.mu);
  l.file = std::move(file);
  l.adapter = std::move(adapter);
  l.reload = std::move(reload);
}

bool lastConfigMatches(std::string_view file, std::string_view adapter) {
  LastConfig& l = lastConfig();
  std::shared_lock lock(l.mu);
  if (!adapter.empty() && adapter != l.adapter) return false;
  if (file == l.file) return true;
  auto absolute = [](std::string_view p) -> std::string {
    if (!p.empty() && p[0] == '/') return lib::CleanPath(p);
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return {};
    return lib::PathJoin(buf, p);
  };
  std::string a = absolute(file), b = absolute(l.file);
  if (!a.empty() && !b.empty() && a == b) return true;
  auto base = [](std::string_view p) {
    std::string c = lib::CleanPath(p);
    size_t slash = c.rfind('/');
    return slash == std::string::npos ? c : c.substr(slash + 1);
  };
  // As a last resort the file name alone decides: "conf/site.json" matches "/etc/ferni/site.json".
  return base(file) == base(l.file);
}

void ClearLastConfigIfDifferent(std::string_view file, std::string_view adapter) {
  // With both arguments empty there is nothing to compare, and the record is cleared regardless.
  if ((file.empty() && adapter.empty()) || !lastConfigMatches(file, adapter)) SetLastConfig("", "", nullptr);
}

namespace {

void emitEvent(Context& ctx, std::string_view name) {
  Config* cfg = ctx.config();
  if (cfg && cfg->event_emitter) cfg->event_emitter->EmitEvent(ctx, name);
}

}  // namespace

}  // namespace ferni
