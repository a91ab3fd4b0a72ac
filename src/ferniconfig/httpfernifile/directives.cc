#include "ferniconfig/httpfernifile/directives.h"

#include <utility>

#include "ferni/modules.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"

namespace ferni::ferniconfig::httpfernifile {

using fernihttp::RawMatcherSet;
namespace {

// Filled while the process starts, read-only afterwards.
std::map<std::string, UnmarshalFunc, std::less<>>& directives() {
  static std::map<std::string, UnmarshalFunc, std::less<>> table;
  return table;
}

}  // namespace

std::string Counter::nextGroup() { return lib::Sprintf("group%d", n_++); }

Helper::Helper(voviridod::Dispenser tokens, std::vector<Warning>* warnings, const MatcherDefinitions* matcher_defs,
               StateMap* state, const Options* options, const voviridod::ServerBlock* parent_block,
               Counter* group_counter)
    : voviridod::Dispenser(std::move(tokens)),
      warnings_(warnings),
      matcher_defs_(matcher_defs),
      state_(state),
      options_(options),
      parent_block_(parent_block),
      group_counter_(group_counter) {}

StateMap& Helper::State() {
  if (state_) return *state_;
  if (!own_state_) own_state_ = std::make_shared<StateMap>();
  return *own_state_;
}

Counter& Helper::groupCounter() {
  if (group_counter_) return *group_counter_;
  if (!own_counter_) own_counter_ = std::make_shared<Counter>();
  return *own_counter_;
}

const std::any* Helper::Option(std::string_view name) const {
  if (!options_) return nullptr;
  auto it = options_->find(name);
  return it == options_->end() ? nullptr : &it->second;
}

Helper Helper::WithDispenser(voviridod::Dispenser d) const {
  Helper h = *this;
  static_cast<voviridod::Dispenser&>(h) = std::move(d);
  return h;
}

Result<std::optional<RawMatcherSet>> Helper::ExtractMatcherSet() {
  std::optional<RawMatcherSet> set;
  if (NextArg()) {
    const std::string token = Val();
    bool is_matcher = true;
    if (token == "*") {
      // every request: no matcher set
    } else if (token.starts_with('/')) {
      Result<std::string> paths = lib::json::Marshal(std::vector<std::string>{token});
      if (!paths) return paths.error();
      set = RawMatcherSet{{"path", lib::json::RawJSON(std::move(*paths))}};
    } else if (token.starts_with('@')) {
      auto it = matcher_defs_ ? matcher_defs_->find(token) : MatcherDefinitions::const_iterator();
      if (!matcher_defs_ || it == matcher_defs_->end()) return Errf("unrecognized matcher name: %+v", token);
      set = it->second;
    } else {
      is_matcher = false;
    }
    if (is_matcher) Delete();
  }
  Reset();
  return set;
}

std::vector<ConfigValue> Helper::NewRoute(const std::optional<RawMatcherSet>& matcher_set,
                                          const fernihttp::MiddlewareHandler& handler) {
  const auto* module = dynamic_cast<const Module*>(&handler);
  if (!module) {
    warn("handler is not a module");
    return {};
  }
  const ModuleInfo info = module->FerniModule();
  if (Result<ModuleInfo> registered = GetModule(info.ID.str()); !registered) {
    warn(registered.error().message());
    return {};
  }
  std::optional<lib::json::RawJSON> json = JSONModuleObject(*module, "handler", info.ID.Name(), warnings_);
  if (!json) return {};
  fernihttp::Route route;
  if (matcher_set) route.match.push_back(*matcher_set);
  route.handle.push_back(std::move(*json));
  return {ConfigValue{"route", std::move(route)}};
}

void Helper::warn(std::string message) {
  if (warnings_) warnings_->push_back(Warning{.file = File(), .line = Line(), .message = std::move(message)});
}

void RegisterDirective(std::string_view name, UnmarshalFunc parse) {
  if (!directives().try_emplace(std::string(name), std::move(parse)).second)
    Panic(lib::Sprintf("directive %s already registered", name));
}

void RegisterHandlerDirective(std::string_view name, UnmarshalHandlerFunc parse) {
  RegisterDirective(name, [parse = std::move(parse)](Helper& h) -> Result<std::vector<ConfigValue>> {
    if (!h.Next()) return h.ArgErr();
    Result<std::optional<RawMatcherSet>> matcher_set = h.ExtractMatcherSet();
    if (!matcher_set) return matcher_set.error();
    Result<std::shared_ptr<fernihttp::MiddlewareHandler>> handler = parse(h);
    if (!handler) return handler.error();
    if (!*handler) return lib::Error("directive parser gave no handler");
    return h.NewRoute(*matcher_set, **handler);
  });
}

bool DirectiveRegistered(std::string_view name) { return GetDirective(name) != nullptr; }

const UnmarshalFunc* GetDirective(std::string_view name) {
  auto it = directives().find(name);
  return it == directives().end() ? nullptr : &it->second;
}

}  // namespace ferni::ferniconfig::httpfernifile
