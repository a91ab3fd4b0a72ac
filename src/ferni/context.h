// The module context of one configuration generation: every module of that
// configuration is loaded, decoded, provisioned and validated through it, and
// cancelling it runs the registered callbacks and then every loaded module's
// Cleanup. Copies are cheap and share the generation; only the ancestry (the
// modules on whose behalf a copy acts) belongs to the copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "lib/async/ctx.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/log/slog.h"
#include "lib/metrics/registry.h"

namespace ferni {

namespace morvane {
class Storage;
}
class Config;
class FileSystemMap;

// "module not configured"
const Error& ErrModuleNotConfigured();

// What LoadModule gives: the member matching the field's declared shape is
// filled (one module, a list, a list of lists, a map, a list of maps).
struct LoadedModules {
  lib::json::FieldShape shape = lib::json::FieldShape::kOther;
  std::shared_ptr<Module> one;
  std::vector<std::shared_ptr<Module>> list;
  std::vector<std::vector<std::shared_ptr<Module>>> lists;
  std::map<std::string, std::shared_ptr<Module>> map;
  std::vector<std::map<std::string, std::shared_ptr<Module>>> maps;
};

using CancelCauseFunc = std::function<void(Error cause)>;

// Wraps the standard structured-log handler of a module: given the handler so
// far, the module logger's core and the module ID, gives the handler to use.
using SlogHandlerFactory = std::function<lib::log::SlogHandlerPtr(
    lib::log::SlogHandlerPtr handler, const lib::log::CorePtr& core, std::string_view module_id)>;
// Appends a factory; meant for process start.
void RegisterSlogHandlerFactory(SlogHandlerFactory factory);

class Context {
 public:
  // A context with no configuration, over the background ctx.
  Context();

  // A new generation: the parent's configuration, an empty instance map, no
  // ancestry, no callbacks; its ctx is a cancellable child of the parent's.
  static std::pair<Context, CancelCauseFunc> NewContextWithCause(const Context& parent);
  static std::pair<Context, std::function<void()>> NewContext(const Context& parent);
  // A context over `ctx` for configuration `cfg` (used to start a generation).
  static Context Over(lib::async::Ctx ctx, std::shared_ptr<Config> cfg);

  // The underlying cancellable context.
  const lib::async::Ctx& ctx() const { return ctx_; }
  bool Done() const { return ctx_.Done(); }
  Error Err() const { return ctx_.Err(); }

  void OnCancel(std::function<void()> fn);
  void OnExit(std::function<void(const lib::async::Ctx&)> fn);
  // Runs the exit callbacks in registration order (the exit sequence).
  void runExitFuncs(const lib::async::Ctx& ctx) const;

  // Loads the modules held by a member of `record`, one of its field table
  // (`ctx.LoadModule(*this, &Thing::handlers_raw)`): on success the member is
  // reset, on failure left as it was. An absent optional list loads nothing.
  template <class Record, class T, class M>
  Result<LoadedModules> LoadModule(Record& record, M T::*member) {
    T& fields = record;
    return loadModuleField(lib::json::RecordOf<T>(), &fields, &(fields.*member));
  }
  // Instantiates, decodes, provisions and validates one module by ID.
  Result<std::shared_ptr<Module>> LoadModuleByID(std::string_view id, std::string_view raw);

  // The app of this configuration, loaded and provisioned on first use.
  Result<std::shared_ptr<Module>> App(std::string_view id);
  // Like App, but only for an app that is configured or already loaded.
  Result<std::shared_ptr<Module>> AppIfConfigured(std::string_view id);

  // The configuration's storage (needs a configuration).
  std::shared_ptr<morvane::Storage> Storage() const;
  // The generation's metrics registry (pedantic), with the core's collectors.
  std::shared_ptr<lib::metrics::Registry> GetMetricsRegistry() const;
  // The configuration's file systems; without a configuration, a new empty map.
  std::shared_ptr<FileSystemMap> FileSystems() const;

  // A logger named by the module's ID (or the last module of the ancestry);
  // the default logger when there is no module.
  lib::log::Logger Logger(const Module* module = nullptr) const;
  // The standard structured-log logger of the module this copy acts for
  // (the default logger's core when none), passed through every registered
  // handler factory.
  lib::log::Slogger Slogger() const;

  // The ancestry, outermost first, and its last module (nullptr when empty).
  const std::vector<Module*>& Modules() const { return ancestry_; }
  Module* GetModule() const { return ancestry_.empty() ? nullptr : ancestry_.back(); }

  // A copy whose ctx also carries key and value.
  template <class V>
  Context WithValue(const lib::async::Key<V>& key, V value) const {
    Context c = *this;
    c.ctx_ = lib::async::WithValue(ctx_, key, std::move(value));
    return c;
  }

  // The configuration of this generation (nullptr without one).
  Config* config() const;
  bool hasConfig() const;

 private:
  struct Generation;
  Result<LoadedModules> loadModuleField(const lib::json::RecordDesc& desc, void* record, const void* member);
  Result<std::shared_ptr<Module>> loadModuleInline(std::string_view inline_key, std::string_view ns,
                                                   std::string_view raw);
  Result<std::map<std::string, std::shared_ptr<Module>>> loadModuleMap(std::string_view ns,
                                                                       const lib::json::RawJSONMap& map);
  Result<std::map<std::string, std::shared_ptr<Module>>> loadModulesFromSomeMap(
      std::string_view ns, std::string_view inline_key, const lib::json::FieldDesc& field,
      const lib::json::RawJSONMap* map);

  lib::async::Ctx ctx_;
  std::shared_ptr<Generation> gen_;
  std::vector<Module*> ancestry_;
};

}  // namespace ferni
