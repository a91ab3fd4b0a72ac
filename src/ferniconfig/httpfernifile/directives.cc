/*
 * Turns the directives of a block into config values. A table filled at startup maps each
 * directive name to its parse function, and parseSegmentAsConfig looks up every segment of a block
 * there and runs the function with a Helper, which is both the token cursor and the surrounding
 * context. Handler directives go through a wrapper that takes off the matcher, lets the parser
 * build a handler and packs both into a route. Directives that contain blocks call back into
 * parseSegmentAsConfig, so nesting is plain recursion, with matchers and block state copied at
 * each level.
 */
#include "ferniconfig/httpfernifile/directives.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "ferni/modules.h"
#include "ferniconfig/httpfernifile/named_matchers.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"

namespace ferni::ferniconfig::httpfernifile {

using fernihttp::RawMatcherSet;
namespace {

// Filled while the process starts, read-only afterwards.
std::map<std::string, UnmarshalFunc, std::less<>>& directives() {
  // A local static is built on first use, so directives registered by other source files during
  // startup find the table ready whatever the order of initialization.
  static std::map<std::string, UnmarshalFunc, std::less<>> table;
  return table;
}

}  // namespace

// The number rises with each call, so one counter never repeats a name. Names from separate
// counters can coincide, which is why helpers of one server should share one.
std::string Counter::nextGroup() { return lib::Sprintf("group%d", n_++); }

// The pointers are borrowed and may be null. What they point to has to outlive this helper and the
// copies made from it.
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

// Without a caller's map the helper makes its own on first use. It is held by shared_ptr, so
// copies taken afterwards share it, while a copy taken before that makes a separate one.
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

// Null means either no options at all or no option of that name. The pointer leads into the
// options map and is no longer valid than its entry.
const std::any* Helper::Option(std::string_view name) const {
  if (!options_) return nullptr;
  auto it = options_->find(name);
  return it == options_->end() ? nullptr : &it->second;
}

// The whole helper is copied for its context, then just the Dispenser base is replaced, which
// swaps the tokens and cursor and leaves everything else shared.
Helper Helper::WithDispenser(voviridod::Dispenser d) const {
  Helper h = *this;
  static_cast<voviridod::Dispenser&>(h) = std::move(d);
  return h;
}

StateMap& Helper::BlockState() {
  if (!block_state_) block_state_ = std::make_shared<StateMap>();
  return *block_state_;
}

// The helper gets its own map here, so later changes do not reach the one it was made from.
// ShareBlockState is the variant in which they do.
void Helper::SetBlockState(StateMap m) { block_state_ = std::make_shared<StateMap>(std::move(m)); }

void Helper::ShareBlockState(StateMap* m) {
  // Not owned: the caller keeps the map alive.
  block_state_ = std::shared_ptr<StateMap>(std::shared_ptr<StateMap>(), m);
}

bool Helper::IsNamedRoute() const { return parent_block_ && parent_block_->is_named_route; }

// The set removes repeats and sorts, so each file is listed once however many tokens came from it.
// Without a parent block the list is empty.
std::vector<std::string> Helper::Voviridods() const {
  std::set<std::string> files;
  if (parent_block_) {
    for (const voviridod::Segment& segment : parent_block_->segments)
      for (const voviridod::Token& token : segment.tokens) files.insert(token.file);
  }
  return {files.begin(), files.end()};
}

// The cursor has moved onto the argument even when that turns out to be no matcher, so a caller
// that wants to read it again must step back or reset.
Result<Helper::MatcherTokenResult> Helper::MatcherToken() {
  if (!NextArg()) return MatcherTokenResult{};
  Result<MatcherTokenSet> m = matcherSetFromMatcherToken(Token(), matcher_defs_, warnings_);
  if (!m) return WrapErr(m.error());
  return MatcherTokenResult{std::move(m->set), m->is_matcher};
}

Result<std::optional<RawMatcherSet>> Helper::ExtractMatcherSet() {
  Result<MatcherTokenResult> m = MatcherToken();
  if (!m) return m.error();
  // Only a real matcher is deleted, so "invoke @api login" reaches its parser as "invoke login"
  // while "invoke login" stays as it is. The rewind that follows lets the parser begin at the
  // directive name in both cases.
  if (m->found) Delete();
  Reset();
  return std::move(m->set);
}

std::vector<ConfigValue> Helper::NewRoute(const std::optional<RawMatcherSet>& matcher_set,
                                          const fernihttp::MiddlewareHandler& handler) {
  const auto* module = dynamic_cast<const Module*>(&handler);
  const ModuleID id = module ? module->FerniModule().ID : ModuleID();
  // A handler whose module is not registered gives a warning and no route, so the directive yields
  // nothing instead of stopping the adaptation.
  if (Result<ModuleInfo> registered = GetModule(id.str()); !registered) {
    warn(registered.error().message());
    return {};
  }
  std::optional<lib::json::RawJSON> json = JSONModuleObject(*module, "handler", id.Name(), warnings_);
  fernihttp::Route route;
  if (matcher_set) route.match.push_back(*matcher_set);
  route.handle.push_back(json ? std::move(*json) : lib::json::RawJSON());
  // The Route is stored by value. GroupRoutes and the check in parseRoute look for exactly that
  // type.
  return {ConfigValue{"route", std::move(route)}};
}

// Two routes are enough to decide, so counting stops there. A lone route stays ungrouped and uses
// up no group name; values of other types are passed over.
void Helper::GroupRoutes(std::vector<ConfigValue>& values) {
  int routes = 0;
  for (const ConfigValue& v : values) {
    if (std::any_cast<fernihttp::Route>(&v.Value) && ++routes == 2) break;
  }
  if (routes < 2) return;
  const std::string group = groupCounter().nextGroup();
  for (ConfigValue& v : values) {
    if (auto* route = std::any_cast<fernihttp::Route>(&v.Value)) route->group = group;
  }
}

// The warning takes the position of the current token, so it should be raised before the cursor
// moves on.
void Helper::warn(std::string message) {
  if (warnings_) warnings_->push_back(Warning{.file = File(), .line = Line(), .message = std::move(message)});
}

void RegisterDirective(std::string_view name, UnmarshalFunc parse) {
  // try_emplace leaves an existing entry alone and reports it, so registering a name twice panics
  // rather than replacing the first parser.
  if (!directives().try_emplace(std::string(name), std::move(parse)).second)
    Panic(lib::Sprintf("directive %s already registered", name));
}

void RegisterHandlerDirective(std::string_view name, UnmarshalHandlerFunc parse) {
  RegisterDirective(name, [parse = std::move(parse)](Helper& h) -> Result<std::vector<ConfigValue>> {
    // The cursor must stand on the directive name before the matcher is looked for, because
    // NextArg reads from the same line. Extraction rewinds afterwards, so the wrapped parser has
    // to call Next itself.
    if (!h.Next()) return h.ArgErr();
    Result<std::optional<RawMatcherSet>> matcher_set = h.ExtractMatcherSet();
    if (!matcher_set) return matcher_set.error();
    Result<std::shared_ptr<fernihttp::MiddlewareHandler>> handler = parse(h);
    if (!handler) return handler.error();
    // NewRoute takes a reference, so a null handler has to be stopped here.
    if (!*handler) return lib::Error("directive parser gave no handler");
    return h.NewRoute(*matcher_set, **handler);
  });
}

bool DirectiveRegistered(std::string_view name) { return GetDirective(name) != nullptr; }

// The pointer stays usable: map entries do not move when others are added, and nothing here erases
// one.
const UnmarshalFunc* GetDirective(std::string_view name) {
  auto it = directives().find(name);
  return it == directives().end() ? nullptr : &it->second;
}

Result<std::shared_ptr<fernihttp::MiddlewareHandler>> newHandlerModule(std::string_view id, std::string_view json) {
  Result<ModuleInfo> info = GetModule(id);
  if (!info) return info.error();
  std::shared_ptr<Module> module = info->New();
  auto* handler = dynamic_cast<fernihttp::MiddlewareHandler*>(module.get());
  if (!handler) return lib::Errorf("module %s is not an HTTP handler", id);
  if (Error err = lib::json::StrictUnmarshalJSON(json, *info->type, info->record(module.get()))) {
    return lib::Errorf("decoding %s: %v", id, err);
  }
  // The result points at the handler part of the object but shares ownership of the whole module,
  // so the module lives as long as the handler is held. The raw pointer was taken before the move
  // and stays valid.
  return std::shared_ptr<fernihttp::MiddlewareHandler>(std::move(module), handler);
}

Result<std::shared_ptr<fernihttp::MiddlewareHandler>> unmarshalHandlerModule(std::string_view id, Helper& h) {
  Result<ModuleInfo> info = GetModule(id);
  if (!info) return info.error();
  std::shared_ptr<Module> module = info->New();
  auto* handler = dynamic_cast<fernihttp::MiddlewareHandler*>(module.get());
  auto* unmarshaler = dynamic_cast<voviridod::Unmarshaler*>(module.get());
  // Both interfaces are required: the first to serve as the result, the second to read the
  // directive's tokens straight from h.
  if (!handler || !unmarshaler) return lib::Errorf("module %s is not an HTTP handler with a Voviridod form", id);
  if (Error err = unmarshaler->UnmarshalVoviridod(h)) return err;
  return std::shared_ptr<fernihttp::MiddlewareHandler>(std::move(module), handler);
}

namespace {

// Earlier runs first. bind, tls, handle_errors and log make no routes and
// have no place here; handle_path counts as handle.
constexpr std::array<std::string_view, 40> kBuiltinDirectiveOrder = {
    "tracing",       "map",          "vars",        "fs",             "root",            // 1-5
    "log_append",    "skip_log",     "log_skip",    "log_name",       "log_level",       // 6-10
    "header",        "copy_response_headers", "request_body", "timeouts", "redir",       // 11-15
    "method",        "rewrite",      "uri",         "try_files",      "basicauth",       // 16-20
    "basic_auth",    "forward_auth", "request_header", "encode",      "push",            // 21-25
    "intercept",     "templates",    "invoke",      "handle",         "handle_path",     // 26-30
    "route",         "abort",        "error",       "copy_response",  "respond",         // 31-35
    "metrics",       "reverse_proxy", "php_fastcgi", "file_server",   "acme_server",     // 36-40
};

}  // namespace

std::span<const std::string_view> BuiltinDirectiveOrder() { return kBuiltinDirectiveOrder; }

// An "order" option replaces the built-in list as a whole and is not merged with it. A value of
// another type is ignored.
std::vector<std::string> directiveOrderFor(const Options* options) {
  if (options) {
    auto it = options->find("order");
    if (it != options->end()) {
      if (const auto* order = std::any_cast<std::vector<std::string>>(&it->second)) return *order;
    }
  }
  return {kBuiltinDirectiveOrder.begin(), kBuiltinDirectiveOrder.end()};
}

// Apart from handle_path, the result is a view of the argument's own text and must not outlive it.
std::string_view normalizeDirectiveName(std::string_view name) {
  return name == "handle_path" ? std::string_view("handle") : name;
}

Result<std::vector<ConfigValue>> parseSegmentAsConfig(Helper& h) {
  std::vector<ConfigValue> results;
  while (h.Next()) {
    // The line that opens the block takes no arguments (a matcher token is
    // gone by now).
    if (h.NextArg()) return h.ArgErr();
    // The depth is recorded on the opening line so that NextBlock can tell where this block ends.
    // All segments are gathered before any is parsed, which the matcher pass below depends on.
    const int nesting = h.Nesting();
    std::vector<voviridod::Segment> segments;
    while (h.NextBlock(nesting)) segments.push_back(h.NextSegment());

    // Matchers defined in this block are seen by it and the blocks inside
    // it, not by its parent or siblings.
    MatcherDefinitions matcher_defs = h.matcherDefs() ? *h.matcherDefs() : MatcherDefinitions();
    // Definitions are taken out before the directives run, so a directive can use a matcher
    // defined further down in its block. The index stays put after an erase, since the next
    // segment has moved into that place.
    for (size_t i = 0; i < segments.size();) {
      if (segments[i].Directive().starts_with('@')) {
        voviridod::Dispenser d(segments[i].tokens);
        if (Error err = parseMatcherDefinitions(d, matcher_defs)) return err;
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        i++;
      }
    }

    // One copy of the parent's block state for the whole block.
    auto block_state = std::make_shared<StateMap>(h.BlockState());
    for (voviridod::Segment& segment : segments) {
      // The name is copied because the segment's tokens are moved into the new dispenser below,
      // while the name is still needed for errors and labelling.
      const std::string dir = segment.Directive();
      const UnmarshalFunc* parse = GetDirective(dir);
      if (!parse) {
        return h.Errf(
            "unrecognized directive: %s - are you sure your Voviridod structure (nesting and braces) is correct?",
            dir);
      }
      Helper sub = h.WithDispenser(voviridod::Dispenser(std::move(segment.tokens)));
      // This points at a local of the current block, so a parser must not keep the helper beyond
      // its call.
      sub.SetMatcherDefs(&matcher_defs);
      // Siblings share this one map, so what a directive stores is seen by those after it, while
      // the parent's state stays unchanged.
      sub.block_state_ = block_state;
      Result<std::vector<ConfigValue>> values = (*parse)(sub);
      // Each nesting level adds its own directive name, so an error deep inside reads from the
      // outermost block inwards.
      if (!values) return h.Errf("parsing fernifile tokens for '%s': %v", dir, values.error());
      const std::string_view normalized = normalizeDirectiveName(dir);
      for (ConfigValue& v : *values) {
        v.directive = normalized;
        results.push_back(std::move(v));
      }
    }
  }
  return results;
}

// handle and handle_errors build their blocks through this. It passes a directive order to
// buildSubroute, taken from the options or the built-in list, where route passes none.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> ParseSegmentAsSubroute(Helper& h) {
  Result<std::vector<ConfigValue>> values = parseSegmentAsConfig(h);
  if (!values) return values.error();
  const std::vector<std::string> order = directiveOrderFor(h.options());
  Result<Subroute> subroute = buildSubroute(*values, h.groupCounter(), &order);
  if (!subroute) return subroute.error();
  return subrouteHandler(*subroute);
}

}  // namespace ferni::ferniconfig::httpfernifile
