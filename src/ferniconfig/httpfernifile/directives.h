// Directives of the HTTP config-file adapter: the table of directive parsers,
// the Helper each parser receives, the registration of handler directives
// (whose parsers build one handler module that the adapter wraps in a
// route), the default order of handler directives and the sorting of a
// block's routes into it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/register.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/voviridod/parser.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/route.h"

namespace ferni::ferniconfig::httpfernifile {

// Matcher definitions in scope, by name with its "@".
using MatcherDefinitions = std::map<std::string, fernihttp::RawMatcherSet, std::less<>>;

// Values shared by the directives of one caller (State) or one block
// (BlockState), by key.
using StateMap = std::map<std::string, std::any, std::less<>>;

// The evaluated global options, by option name.
using Options = std::map<std::string, std::any, std::less<>>;

// State key under which invoke records the named routes it calls: a
// NamedRouteSet, which the caller collects and clears after each directive.
inline constexpr std::string_view kNamedRouteState = "named_route";
using NamedRouteSet = std::set<std::string, std::less<>>;

// One result of a directive: a class ("route", "error_route", "bind",
// "custom_log", "named_route", "tls.*", ...) and its value, of the type the
// class fixes; directive is the producing directive's normalised name, set
// by the dispatcher.
struct ConfigValue {
  std::string Class;
  std::any Value;
  std::string directive;
};

// The group names one caller hands out: "group0", "group1", ...
class Counter {
 public:
  std::string nextGroup();

 private:
  int n_ = 0;
};

// What a directive parser receives: the directive's tokens (cursor before
// its name) with the adaptation's state. A value: copies made for nested
// directives share State, the options, the warnings, the parent block and
// the counter, and have their own tokens, BlockState and matchers.
class Helper : public voviridod::Dispenser {
 public:
  Helper() = default;
  // Any pointer may be null: a missing State, BlockState, options or
  // counter behaves as an empty one of its own; missing warnings are
  // dropped.
  Helper(voviridod::Dispenser tokens, std::vector<Warning>* warnings, const MatcherDefinitions* matcher_defs = nullptr,
         StateMap* state = nullptr, const Options* options = nullptr,
         const voviridod::ServerBlock* parent_block = nullptr, Counter* group_counter = nullptr);

  StateMap& State();
  // Shared by the copies of this helper until one of them is given another.
  StateMap& BlockState();
  // A new map of its own, holding m.
  void SetBlockState(StateMap m);
  // m itself, which must outlive the helper and its copies (the top level
  // of a site block passes State here).
  void ShareBlockState(StateMap* m);

  // The global option's value, nullptr when absent.
  const std::any* Option(std::string_view name) const;
  const Options* options() const { return options_; }
  // Whether the enclosing block is a named route.
  bool IsNamedRoute() const;
  // The distinct files of the enclosing block's tokens, sorted.
  std::vector<std::string> Voviridods() const;

  // v's JSON; a failure is a warning and gives empty JSON.
  template <class T>
  lib::json::RawJSON JSON(const T& v) {
    Result<std::string> out = lib::json::Marshal(v);
    if (!out) {
      warn(out.error().message());
      return {};
    }
    return lib::json::RawJSON(std::move(*out));
  }

  // Reads the next argument as a matcher token: "*" (every request: no
  // set), a path starting with "/", or "@name" of a defined matcher; the
  // cursor stays on it. Gives the set and whether a matcher token was read.
  struct MatcherTokenResult {
    std::optional<fernihttp::RawMatcherSet> set;
    bool found = false;
  };
  Result<MatcherTokenResult> MatcherToken();
  // Takes an optional matcher token after the directive name: a matcher
  // token is deleted; any other token stays. The cursor is rewound before
  // the directive name in every case.
  Result<std::optional<fernihttp::RawMatcherSet>> ExtractMatcherSet();

  // One "route" value holding the handler (its JSON with "handler" set to its
  // module name) and the matcher set when there is one. A handler that is not
  // a registered module adds a warning and gives no value.
  std::vector<ConfigValue> NewRoute(const std::optional<fernihttp::RawMatcherSet>& matcher_set,
                                    const fernihttp::MiddlewareHandler& handler);
  // With two route values or more, puts them all in a new group.
  void GroupRoutes(std::vector<ConfigValue>& values);
  // A copy of this helper over other tokens.
  Helper WithDispenser(voviridod::Dispenser d) const;

  std::vector<Warning>* warnings() const { return warnings_; }
  const MatcherDefinitions* matcherDefs() const { return matcher_defs_; }
  void SetMatcherDefs(const MatcherDefinitions* defs) { matcher_defs_ = defs; }
  const voviridod::ServerBlock* parentBlock() const { return parent_block_; }
  Counter& groupCounter();

  void warn(std::string message);

 private:
  friend Result<std::vector<ConfigValue>> parseSegmentAsConfig(Helper& h);

  std::vector<Warning>* warnings_ = nullptr;
  const MatcherDefinitions* matcher_defs_ = nullptr;
  StateMap* state_ = nullptr;
  std::shared_ptr<StateMap> own_state_;  // when none was given
  std::shared_ptr<StateMap> block_state_;
  const Options* options_ = nullptr;
  const voviridod::ServerBlock* parent_block_ = nullptr;
  Counter* group_counter_ = nullptr;
  std::shared_ptr<Counter> own_counter_;  // when none was given
};

// A directive's parser: the directive's results or an error.
using UnmarshalFunc = std::function<Result<std::vector<ConfigValue>>(Helper&)>;
// A handler directive's parser: the handler module it builds.
using UnmarshalHandlerFunc = std::function<Result<std::shared_ptr<fernihttp::MiddlewareHandler>>(Helper&)>;

// Registers a directive's parser. A taken name stops the process. For
// process start only.
void RegisterDirective(std::string_view name, UnmarshalFunc parse);

// Registers a directive whose parser builds one handler: it steps onto the
// directive name, takes the optional matcher token, runs parse and gives the
// route of the two.
void RegisterHandlerDirective(std::string_view name, UnmarshalHandlerFunc parse);

// The same for a handler module that reads its own directive: a new Handler
// fills itself with UnmarshalVoviridod.
template <class Handler>
void RegisterHandlerDirective(std::string_view name) {
  RegisterHandlerDirective(name, [](Helper& h) -> Result<std::shared_ptr<fernihttp::MiddlewareHandler>> {
    auto handler = std::make_shared<Handler>();
    if (Error err = handler->UnmarshalVoviridod(h)) return err;
    return std::shared_ptr<fernihttp::MiddlewareHandler>(std::move(handler));
  });
}

// A handler module made through the module registry and decoded from its
// JSON settings (without the "handler" member): "module not registered: %s"
// for an unknown ID.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> newHandlerModule(std::string_view id, std::string_view json);
// A handler module made through the registry that reads its own directive:
// its UnmarshalVoviridod runs over h's tokens.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> unmarshalHandlerModule(std::string_view id, Helper& h);

// The parser registered under name, or nullptr.
const UnmarshalFunc* GetDirective(std::string_view name);
// Whether a directive of that name is registered.
bool DirectiveRegistered(std::string_view name);

// The default order of handler directives: earlier runs first.
std::span<const std::string_view> BuiltinDirectiveOrder();
// The "order" option when set, else the default order.
std::vector<std::string> directiveOrderFor(const Options* options);
// "handle_path" counts as "handle"; other names stay.
std::string_view normalizeDirectiveName(std::string_view name);

// The values of every directive nested in the blocks of h's tokens, in
// order, each with its normalised directive name.
Result<std::vector<ConfigValue>> parseSegmentAsConfig(Helper& h);
// The block of h's directive as one subroute handler, its routes sorted by
// the directive order.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> ParseSegmentAsSubroute(Helper& h);
// Puts a block's route values into order: by the position of their
// directive, then by path specificity (route_sort.h tells how).
void sortRoutes(std::vector<ConfigValue>& values, std::span<const std::string> order);

}  // namespace ferni::ferniconfig::httpfernifile

// Registration from the .cc file of what is registered (ferni/register.h).
#define FERNI_REGISTER_DIRECTIVE(name, parse) \
  FERNI_REGISTER(::ferni::ferniconfig::httpfernifile::RegisterDirective(name, parse))
#define FERNI_REGISTER_HANDLER_DIRECTIVE(name, Handler) \
  FERNI_REGISTER(::ferni::ferniconfig::httpfernifile::RegisterHandlerDirective<Handler>(name))
