#include "ferni/context.h"

#include <shared_mutex>

#include "ferni/config.h"
#include "ferni/core_metrics.h"
#include "ferni/filesystems.h"
#include "ferni/logging.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"

namespace ferni {

using lib::Errorf;
namespace json = lib::json;

const Error& ErrModuleNotConfigured() {
  static const Error kError{"module not configured"};
  return kError;
}

struct Context::Generation {
  std::shared_ptr<Config> cfg;
  // instances by module ID, each in load order; only those that provisioned
  // and validated
  std::map<std::string, std::vector<std::shared_ptr<Module>>, std::less<>> instances;
  std::vector<std::function<void()>> cleanup_funcs;
  std::vector<std::function<void(const lib::async::Ctx&)>> exit_funcs;
  std::shared_ptr<lib::metrics::Registry> metrics;
};

Context::Context() : gen_(std::make_shared<Generation>()) {}

Context Context::Over(lib::async::Ctx ctx, std::shared_ptr<Config> cfg) {
  Context c;
  c.ctx_ = std::move(ctx);
  c.gen_->cfg = std::move(cfg);
  return c;
}

std::pair<Context, CancelCauseFunc> Context::NewContextWithCause(const Context& parent) {
  Context c;
  c.gen_->cfg = parent.gen_->cfg;
  c.gen_->metrics = std::make_shared<lib::metrics::Registry>(/*pedantic=*/true);
  initMetrics(*c.gen_->metrics);
  auto [ctx, cancel] = lib::async::WithCancel(parent.ctx_);
  c.ctx_ = std::move(ctx);
  std::weak_ptr<Generation> weak = c.gen_;
  CancelCauseFunc cancel_fn = [weak, cancel = std::move(cancel)](Error cause) {
    cancel(std::move(cause));
    std::shared_ptr<Generation> gen = weak.lock();
    if (!gen) return;
    // Callbacks may register more callbacks; walk by index.
    for (size_t i = 0; i < gen->cleanup_funcs.size(); i++) gen->cleanup_funcs[i]();
    for (auto& [id, list] : gen->instances) {
      for (const std::shared_ptr<Module>& m : list) {
        auto* cu = dynamic_cast<CleanerUpper*>(m.get());
        if (!cu) continue;
        if (Error err = cu->Cleanup()) {
          lib::log::PlainLog(lib::Sprintf("[ERROR] %s (%p): cleanup: %v", id, static_cast<const void*>(m.get()), err));
        }
      }
    }
    // Modules keep copies of their Context; dropping what the generation holds
    // once it is unloaded breaks those cycles so the generation can be freed.
    gen->cleanup_funcs.clear();
    gen->instances.clear();
    if (gen->cfg) {
      gen->cfg->apps.clear();
      gen->cfg->event_emitter = nullptr;
    }
  };
  return {c, std::move(cancel_fn)};
}

std::pair<Context, std::function<void()>> Context::NewContext(const Context& parent) {
  auto [c, cancel] = NewContextWithCause(parent);
  return {c, [cancel = std::move(cancel)] { cancel(Error()); }};
}

void Context::OnCancel(std::function<void()> fn) { gen_->cleanup_funcs.push_back(std::move(fn)); }

void Context::OnExit(std::function<void(const lib::async::Ctx&)> fn) { gen_->exit_funcs.push_back(std::move(fn)); }

void Context::runExitFuncs(const lib::async::Ctx& ctx) const {
  for (size_t i = 0; i < gen_->exit_funcs.size(); i++) gen_->exit_funcs[i](ctx);
}

Config* Context::config() const { return gen_->cfg.get(); }
bool Context::hasConfig() const { return gen_->cfg != nullptr; }

std::shared_ptr<morvane::Storage> Context::Storage() const {
  if (!gen_->cfg) Panic("Storage: context has no configuration");
  return gen_->cfg->storage;
}

std::shared_ptr<lib::metrics::Registry> Context::GetMetricsRegistry() const { return gen_->metrics; }

std::shared_ptr<FileSystemMap> Context::FileSystems() const {
  if (gen_->cfg && gen_->cfg->file_systems) return gen_->cfg->file_systems;
  return std::make_shared<FileSystemMap>();
}

lib::log::Logger Context::Logger(const Module* module) const {
  if (!gen_->cfg) return lib::log::NewDevelopmentLogger();
  if (!module) module = GetModule();
  if (!module) return Log();
  if (gen_->cfg->logging) return gen_->cfg->logging->Logger(module);
  return Logging{}.Logger(module);
}

namespace {

struct SlogFactories {
  std::shared_mutex mu;
  std::vector<SlogHandlerFactory> list;
};
SlogFactories& slogFactories() {
  static SlogFactories* f = new SlogFactories;
  return *f;
}

}  // namespace

void RegisterSlogHandlerFactory(SlogHandlerFactory factory) {
  SlogFactories& f = slogFactories();
  std::unique_lock lock(f.mu);
  f.list.push_back(std::move(factory));
}

lib::log::Slogger Context::Slogger() const {
  lib::log::Logger base;
  std::string module_id;
  if (!gen_->cfg) {
    base = lib::log::NewDevelopmentLogger();
  } else if (Module* m = GetModule()) {
    module_id = GetModuleID(m);
    base = Logger(m);
  } else {
    base = Log();
  }
  lib::log::CoreSlogOptions opts;
  opts.name = module_id;
  opts.stack_level = std::nullopt;  // no stack traces
  lib::log::SlogHandlerPtr handler = lib::log::NewCoreSlogHandler(base.core(), opts);
  SlogFactories& f = slogFactories();
  std::shared_lock lock(f.mu);
  for (const SlogHandlerFactory& factory : f.list) {
    handler = factory(handler, base.core(), module_id);
    if (!handler) Panic("nil Handler");
  }
  return lib::log::Slogger(std::move(handler));
}

namespace {

bool isJSONNull(std::string_view raw) { return lib::TrimSpace(raw) == "null"; }

}  // namespace

Result<std::shared_ptr<Module>> Context::LoadModuleByID(std::string_view id, std::string_view raw) {
  Result<ModuleInfo> info = ferni::GetModule(id);
  if (!info) return Errorf("unknown module: %s", id);

  std::shared_ptr<Module> inst = info->New();
  if (!raw.empty()) {
    if (isJSONNull(raw)) return Error("module value cannot be null");
    if (Error err = json::StrictUnmarshalJSON(raw, *info->type, info->record(inst.get())))
      return Errorf("decoding module config: %s: %w", id, err);
  }

  Config* cfg = gen_->cfg.get();
  const bool is_app = dynamic_cast<ferni::App*>(inst.get()) != nullptr;
  if (is_app && cfg) cfg->apps[std::string(id)] = inst;

  Context child = *this;
  child.ancestry_.push_back(inst.get());

  auto failWith = [&](Error err, std::string_view cleanup_ctx) -> Error {
    if (auto* cu = dynamic_cast<CleanerUpper*>(inst.get())) err = lib::WithCleanupError(err, cleanup_ctx, cu->Cleanup());
    if (is_app && cfg) cfg->failed_apps[std::string(id)] = err;
    return err;
  };
  if (auto* p = dynamic_cast<Provisioner*>(inst.get())) {
    if (Error err = p->Provision(child)) return Errorf("provision %s: %w", id, failWith(err, "cleanup"));
  }
  if (auto* v = dynamic_cast<Validator*>(inst.get())) {
    if (Error err = v->Validate()) return Errorf("%s: invalid configuration: %w", id, failWith(err, "cleanup"));
  }

  gen_->instances[std::string(id)].push_back(inst);
  if (is_app && cfg) {
    if (auto* emitter = dynamic_cast<EventEmitter*>(inst.get())) cfg->event_emitter = emitter;
  }
  return inst;
}

Result<InlineModule> getModuleNameInline(std::string_view inline_key, std::string_view raw) {
  json::ParseOptions opts;
  opts.numbers_as_double = true;
  Result<json::Value> parsed = json::Parse(raw, opts);
  if (!parsed) return parsed.error();
  if (!parsed->isObject())
    return Errorf("json: cannot unmarshal %s into value of type map[string]interface {}", json::KindName(parsed->kind()));
  json::Value& obj = *parsed;
  const json::Value* name = obj.find(inline_key);
  if (!name || !name->isString() || name->string().empty())
    return Errorf("module name not specified with key '%s' in %+v", inline_key, obj);
  InlineModule out;
  out.name = name->string();
  obj.remove(inline_key);
  json::EncodeOptions enc;
  enc.sort_keys = true;
  Result<std::string> text = json::Encode(obj, enc);
  if (!text) return Errorf("re-encoding module configuration: %v", text.error());
  out.json = std::move(*text);
  return out;
}

Result<std::shared_ptr<Module>> Context::loadModuleInline(std::string_view inline_key, std::string_view ns,
                                                          std::string_view raw) {
  Result<InlineModule> named = getModuleNameInline(inline_key, raw);
  if (!named) return named.error();
  std::string id = std::string(ns) + "." + named->name;
  Result<std::shared_ptr<Module>> m = LoadModuleByID(id, named->json);
  if (!m) return Errorf("loading module '%s': %w", named->name, m.error());
  return m;
}

Result<std::map<std::string, std::shared_ptr<Module>>> Context::loadModuleMap(std::string_view ns,
                                                                               const json::RawJSONMap& map) {
  std::map<std::string, std::shared_ptr<Module>> out;
  for (const auto& [name, raw] : map) {
    std::string id = ns.empty() ? name : std::string(ns) + "." + name;
    Result<std::shared_ptr<Module>> m = LoadModuleByID(id, raw.view());
    if (!m) return Errorf("module name '%s': %w", name, m.error());
    out.emplace(name, std::move(*m));
  }
  return out;
}

Result<std::map<std::string, std::shared_ptr<Module>>> Context::loadModulesFromSomeMap(
    std::string_view ns, std::string_view inline_key, const json::FieldDesc& field, const json::RawJSONMap* map) {
  if (!inline_key.empty()) {
    if (!map) Panic(lib::Sprintf("map of inline-named modules must hold raw JSON values, not %s", field.typeName()));
    std::map<std::string, std::shared_ptr<Module>> out;
    for (const auto& [key, raw] : *map) {
      Result<std::shared_ptr<Module>> m = loadModuleInline(inline_key, ns, raw.view());
      if (!m) return Errorf("key %s: %w", key, m.error());
      out.emplace(key, std::move(*m));
    }
    return out;
  }
  if (!map)
    Panic(lib::Sprintf("expected ModuleMap because inline_key is empty; but we do not recognize this type: %s",
                       field.typeName()));
  return loadModuleMap(ns, *map);
}

Result<LoadedModules> Context::loadModuleField(const json::RecordDesc& desc, void* record, const void* member) {
  const json::FieldDesc* field = desc.fieldAt(record, member);
  if (!field) Panic(lib::Sprintf("LoadModule: the member is not a field of %s", desc.name()));
  const std::string_view name = field->member();
  Result<std::map<std::string, std::string>> tag = ParseStructTag(field->moduleTag());
  if (!tag) Panic(lib::Sprintf("malformed tag on field %s: %v", name, tag.error()));
  auto ns_it = tag->find("namespace");
  if (ns_it == tag->end()) Panic(lib::Sprintf("missing 'namespace' key in struct tag on field %s", name));
  const std::string ns = ns_it->second;
  const std::string inline_key = tag->count("inline_key") ? tag->at("inline_key") : std::string();

  LoadedModules out;
  out.shape = field->shape();
  void* value = field->presentValue(record);
  if (!value) return out;  // an absent optional list
  switch (field->shape()) {
    case json::FieldShape::kRaw: {
      if (inline_key.empty())
        Panic("unable to determine module name without inline_key when type is not a ModuleMap");
      Result<std::shared_ptr<Module>> m = loadModuleInline(inline_key, ns, static_cast<json::RawJSON*>(value)->view());
      if (!m) return m.error();
      out.one = std::move(*m);
      break;
    }
    case json::FieldShape::kRawList: {
      if (inline_key.empty())
        Panic("unable to determine module name without inline_key because type is not a ModuleMap");
      const auto& list = *static_cast<std::vector<json::RawJSON>*>(value);
      for (size_t i = 0; i < list.size(); i++) {
        Result<std::shared_ptr<Module>> m = loadModuleInline(inline_key, ns, list[i].view());
        if (!m) return Errorf("position %d: %w", i, m.error());
        out.list.push_back(std::move(*m));
      }
      break;
    }
    case json::FieldShape::kRawListList: {
      if (inline_key.empty())
        Panic("unable to determine module name without inline_key because type is not a ModuleMap");
      const auto& lists = *static_cast<std::vector<std::vector<json::RawJSON>>*>(value);
      for (const auto& inner : lists) {
        std::vector<std::shared_ptr<Module>> loaded;
        for (size_t i = 0; i < inner.size(); i++) {
          Result<std::shared_ptr<Module>> m = loadModuleInline(inline_key, ns, inner[i].view());
          if (!m) return Errorf("position %d: %w", i, m.error());
          loaded.push_back(std::move(*m));
        }
        out.lists.push_back(std::move(loaded));
      }
      break;
    }
    case json::FieldShape::kRawMapList: {
      const auto& maps = *static_cast<std::vector<json::RawJSONMap>*>(value);
      for (const auto& map : maps) {
        Result<std::map<std::string, std::shared_ptr<Module>>> m =
            loadModulesFromSomeMap(ns, inline_key, *field, &map);
        if (!m) return m.error();
        out.maps.push_back(std::move(*m));
      }
      break;
    }
    case json::FieldShape::kRawMap:
    case json::FieldShape::kOtherMap: {
      const auto* map = field->shape() == json::FieldShape::kRawMap ? static_cast<const json::RawJSONMap*>(value) : nullptr;
      Result<std::map<std::string, std::shared_ptr<Module>>> m = loadModulesFromSomeMap(ns, inline_key, *field, map);
      if (!m) return m.error();
      out.map = std::move(*m);
      break;
    }
    case json::FieldShape::kOther:
      return Errorf("unrecognized type for module: %s", field->typeName());
  }
  field->reset(record);
  return out;
}

Result<std::shared_ptr<Module>> Context::App(std::string_view id) {
  Config* cfg = gen_->cfg.get();
  if (!cfg) Panic("App: context has no configuration");
  if (auto f = cfg->failed_apps.find(id); f != cfg->failed_apps.end())
    return Errorf("loading %s app module: %w", id, f->second);
  if (auto a = cfg->apps.find(id); a != cfg->apps.end()) return a->second;
  auto raw_it = cfg->apps_raw.find(std::string(id));
  std::string raw = raw_it != cfg->apps_raw.end() ? raw_it->second.text() : std::string();
  Result<std::shared_ptr<Module>> m = LoadModuleByID(id, raw);
  if (!m) return Errorf("loading %s app module: %w", id, m.error());
  if (!raw.empty()) cfg->apps_raw[std::string(id)].clear();
  return m;
}

Result<std::shared_ptr<Module>> Context::AppIfConfigured(std::string_view id) {
  Config* cfg = gen_->cfg.get();
  if (!cfg) return Errorf("app module %s: %w", id, ErrModuleNotConfigured());
  if (auto f = cfg->failed_apps.find(id); f != cfg->failed_apps.end())
    return Errorf("loading %s app module: %w", id, f->second);
  if (auto a = cfg->apps.find(id); a != cfg->apps.end()) return a->second;
  if (auto r = cfg->apps_raw.find(std::string(id)); r != cfg->apps_raw.end() && !r->second.empty()) return App(id);
  return Errorf("app module %s: %w", id, ErrModuleNotConfigured());
}

}  // namespace ferni
