/*
 * Turns a list of routes into one nested chain of handlers and runs requests through it.
 * Provisioning has to come first: it loads the matcher and handler modules into each route, and
 * compiling then reads those fields. A request enters at the first route, and each step either
 * runs its route's handlers or passes the request to the next step. What differs between requests,
 * such as the groups already used and the error being handled, lives in the request's state and
 * variables, so one chain can serve them all.
 */
#include "modules/fernihttp/route.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/http/response_writer.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/metrics.h"
#include "modules/fernihttp/placeholders_body.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp {
namespace {

using lib::async::Task;

class ChainEnd final : public Handler {
 public:
  Task<lib::Error> ServeHTTP(lib::http::ResponseWriter&, lib::http::Request& r) override {
    SetVar(r, "unhandled", true);
    co_return lib::Error{};
  }
};

class ErrorChainEnd final : public Handler {
 public:
  Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    // Stays 500 when the request has no state or no HandlerError is found; a HandlerError with
    // status 404 gives 404.
    int status = 500;
    if (RequestState* st = StateOf(r))
      if (const HandlerError* he = OwnHandlerError(st->handler_chain_error)) status = he->status_code;
    co_await w.WriteHeader(status);
    co_return lib::Error{};
  }
};

// One handler of a route, continuing with next; the server's trace entry
// first when trace logging is on.
class MiddlewareStep final : public Handler {
 public:
  // Both raw pointers lead to the same module, owned by the route's handler_modules; the step owns
  // only what follows it.
  MiddlewareStep(MiddlewareHandler* h, Module* module, std::shared_ptr<Handler> next)
      : h_(h), module_(module), next_(std::move(next)) {}
  Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    if (RequestServer* s = GetServer(r)) s->logTrace(*module_, r);
    // next_ goes in by reference and the returned task may finish later, so the step must live
    // until the task is done.
    return h_->ServeHTTP(w, r, *next_);
  }

 private:
  MiddlewareHandler* h_;
  Module* module_;
  std::shared_ptr<Handler> next_;
};

// A route's handlers nested onto tail, the first running first.
std::shared_ptr<Handler> assemble(const Route& route, std::shared_ptr<Handler> tail) {
  std::shared_ptr<Handler> chain = std::move(tail);
  // Counts down so that each step is built around the one after it: handlers A, B and tail T
  // become A(B(T)), and no handlers at all give the tail itself. The shared index needs handlers
  // and handler_modules to have equal length.
  for (size_t i = route.handlers.size(); i-- > 0;)
    chain = std::make_shared<MiddlewareStep>(route.handlers[i], route.handler_modules[i].get(), std::move(chain));
  if (route.metrics) chain = newMetricsInstrumentedRoute(route.provision_ctx, route.handler_name, chain, route.metrics);
  return chain;
}

// A route as one step of a list. Both possible chains are built here, so a
// request only picks one: the tail of a terminal route is the end of the
// error chain while error routes run, else the end of the primary chain.
class RouteStep final : public Handler {
 public:
  RouteStep(const Route& route, std::shared_ptr<Handler> next)
      : group_(route.group), matchers_(route.matcher_sets), next_(std::move(next)) {
    // Settled once at compile time: one matcher that uses the body, in any set, makes the route
    // read the body before it matches.
    for (const MatcherSet& set : matchers_.sets)
      for (const MatcherRef& m : set.matchers)
        if (auto* u = dynamic_cast<RequestBodyUser*>(m.module.get()); u && u->UsesRequestBody()) reads_body_ = true;
    // next_ is needed in both cases, since a terminal route that does not match still passes the
    // request on.
    if (route.terminal) {
      chain_ = assemble(route, ChainEndHandler());
      error_chain_ = assemble(route, ErrorChainEndHandler());
    } else {
      chain_ = assemble(route, next_);
    }
  }

  // Not a coroutine itself: it hands the request on by returning the next
  // step's task, so a request costs no frame per route it passes.
  Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    RequestState* st = StateOf(r);
    // Tested before the matchers, so a group already used costs no matching. Without request state
    // there is no record of groups, and grouping has no effect.
    if (!group_.empty() && st && st->HasGroup(group_)) return next_->ServeHTTP(w, r);
    if (!matchers_.empty()) {
      if (reads_body_) return matchAfterReadingBody(w, r);
      lib::Result<bool> matched = matchers_.AnyMatchWithError(r);
      // A failure ends the walk with its error; it does not count as a no, and later routes are
      // not tried.
      if (!matched.ok()) return failed(matched.error());
      if (!*matched) return next_->ServeHTTP(w, r);
    }
    return runMatched(w, r, st);
  }

 private:
  Task<lib::Error> runMatched(lib::http::ResponseWriter& w, lib::http::Request& r, RequestState* st) {
    // Recorded before the handlers run, because later routes are reached from inside this call:
    // with two matching routes in group g, the second finds g taken and steps aside.
    if (!group_.empty() && st) st->AddGroup(group_);
    Handler* chain = chain_.get();
    if (error_chain_ && st && st->handler_chain_error) chain = error_chain_.get();
    return chain->ServeHTTP(w, r);
  }

  // A body over the limit shows in the placeholders' value, which the
  // matcher turns into its own failure.
  Task<lib::Error> matchAfterReadingBody(lib::http::ResponseWriter& w, lib::http::Request& r) {
    (void)co_await PrefetchRequestBody(r);
    lib::Result<bool> matched = matchers_.AnyMatchWithError(r);
    if (!matched.ok()) co_return matched.error();
    if (!*matched) co_return co_await next_->ServeHTTP(w, r);
    co_return co_await runMatched(w, r, StateOf(r));
  }

  // A coroutine so that ServeHTTP, which is none, can return an error as a task. Taking err by
  // value gives the frame its own copy.
  static Task<lib::Error> failed(lib::Error err) { co_return err; }

  // Provisioned routes do not change and outlive the chains compiled from
  // them, so a step refers to its route's group and matchers.
  const std::string& group_;
  const MatcherSets& matchers_;
  std::shared_ptr<Handler> next_;
  std::shared_ptr<Handler> chain_;
  std::shared_ptr<Handler> error_chain_;  // terminal routes only
  bool reads_body_ = false;
};

}  // namespace

bool MatcherSet::Match(lib::http::Request& r) const {
  for (const MatcherRef& m : matchers) {
    bool ok = false;
    if (m.with_error) {
      lib::Result<bool> res = m.with_error->MatchWithError(r);
      ok = res.ok() && *res;
    } else if (m.plain) {
      ok = m.plain->Match(r);
    }
    if (!ok) return false;
  }
  return true;
}

lib::Result<bool> MatcherSet::MatchWithError(lib::http::Request& r) const {
  for (const MatcherRef& m : matchers) {
    if (m.with_error) {
      lib::Result<bool> res = m.with_error->MatchWithError(r);
      if (!res.ok() || !*res) return res;
      continue;
    }
    if (m.plain) {
      if (m.plain->Match(r)) continue;
      // A plain matcher answers only yes or no, so its error travels through the variable and is
      // looked for after a no. It is copied out before the variable is cleared, as v points at the
      // stored value; clearing keeps a later matcher's plain no from being reported with this
      // error.
      if (const PlaceholderValue* v = GetVar(r, "matchers.error"); v && v->kind() == PlaceholderValue::Kind::kError) {
        lib::Error err = v->error();
        SetVar(r, "matchers.error", PlaceholderValue());
        return err;
      }
      return false;
    }
    return lib::Errorf("matcher is not a RequestMatcher or RequestMatcherWithError: %s", GetModuleID(m.module.get()));
  }
  return true;
}

std::string HostMatcherJSON(const MatcherRef& m) {
  std::string json;
  if (!m.module || GetModuleID(m.module.get()) != "http.matchers.host") return json;
  const ModuleInfo info = m.module->FerniModule();
  // A failed encoding empties the text, so a partly written list is never returned.
  if (!info.type || !info.record || info.type->encode(json, info.record(m.module.get()))) json.clear();
  return json;
}

bool MatcherSets::AnyMatch(lib::http::Request& r) const {
  // Sets are alternatives tried in order, and a failure ends the search even where a later set
  // would match: no, error, yes gives false here and the error in AnyMatchWithError.
  for (const MatcherSet& s : sets) {
    lib::Result<bool> res = s.MatchWithError(r);
    if (!res.ok()) {
      SetVar(r, "matchers.error", PlaceholderValue(res.error()));
      return false;
    }
    if (*res) return true;
  }
  return sets.empty();
}

lib::Result<bool> MatcherSets::AnyMatchWithError(lib::http::Request& r) const {
  for (const MatcherSet& s : sets) {
    lib::Result<bool> res = s.MatchWithError(r);
    if (!res.ok() || *res) return res;
  }
  return sets.empty();
}

lib::Error MatcherSets::FromInterface(const LoadedModules& loaded) {
  for (const auto& m : loaded.maps) {
    MatcherSet set;
    for (const auto& [name, module] : m) {
      MatcherRef ref;
      // Shared ownership keeps the module alive for the raw interface pointers set next.
      ref.module = module;
      ref.with_error = dynamic_cast<RequestMatcherWithError*>(module.get());
      if (!ref.with_error) ref.plain = dynamic_cast<RequestMatcher*>(module.get());
      if (!ref.with_error && !ref.plain)
        return lib::Errorf("decoded module is not a RequestMatcher or RequestMatcherWithError: %s",
                           GetModuleID(module.get()));
      set.matchers.push_back(std::move(ref));
    }
    // A set is a conjunction, so its order is free: matchers that touch the
    // disk go last, where a cheap matcher saying no spares them.
    std::stable_partition(set.matchers.begin(), set.matchers.end(), [](const MatcherRef& m) {
      return GetModuleID(m.module.get()) != "http.matchers.file";
    });
    sets.push_back(std::move(set));
  }
  return {};
}

std::string MatcherSets::String() const {
  std::string s = "[";
  for (const MatcherSet& set : sets)
    for (const MatcherRef& m : set.matchers) s += " " + GetModuleID(m.module.get());
  return s + "]";
}

lib::Error Route::ProvisionMatchers(Context& ctx) {
  Result<LoadedModules> loaded = ctx.LoadModule(*this, &Route::match);
  if (!loaded.ok()) return lib::Errorf("loading matcher modules: %v", loaded.error());
  // Adds to the sets already there, so provisioning a route twice would double them; the handler
  // lists grow the same way.
  return matcher_sets.FromInterface(*loaded);
}

lib::Error Route::ProvisionHandlers(Context& ctx, std::shared_ptr<Metrics> m) {
  Result<LoadedModules> loaded = ctx.LoadModule(*this, &Route::handle);
  if (!loaded.ok()) return lib::Errorf("loading handler modules: %v", loaded.error());
  for (const std::shared_ptr<Module>& module : loaded->list) {
    auto* h = dynamic_cast<MiddlewareHandler*>(module.get());
    if (!h) return lib::Errorf("loading handler modules: %s is not an HTTP handler", GetModuleID(module.get()));
    // The owning pointer and the interface pointer go in together, which keeps the two lists in
    // step for assemble.
    handler_modules.push_back(module);
    handlers.push_back(h);
  }
  metrics = std::move(m);
  provision_ctx = ctx;
  if (!handler_modules.empty()) handler_name = GetModuleName(handler_modules.front().get());
  return {};
}

lib::Error Route::Provision(Context& ctx, std::shared_ptr<Metrics> m) {
  if (lib::Error err = ProvisionMatchers(ctx)) return err;
  return ProvisionHandlers(ctx, std::move(m));
}

std::shared_ptr<Handler> Route::Compile(std::shared_ptr<Handler> next) const {
  return std::make_shared<RouteStep>(*this, std::move(next));
}

bool Route::Empty() const {
  // Looks at both the raw and the provisioned fields, so content in either form counts.
  return group.empty() && match.empty() && matcher_sets.empty() && handle.empty() && handlers.empty() && !terminal;
}

std::string Route::String() const {
  std::string sets = "[";
  // Prints each set as a map, for example [map[host:["a"] path:["/b"]]] for one set of two
  // matchers.
  for (size_t i = 0; i < match.size(); ++i) {
    if (i) sets += " ";
    sets += "map[";
    bool first = true;
    for (const auto& [name, raw] : match[i]) {
      if (!first) sets += " ";
      first = false;
      sets += name + ":" + std::string(raw.text());
    }
    sets += "]";
  }
  sets += "]";
  std::string handlers_text = "[";
  for (const lib::json::RawJSON& h : handle) handlers_text += " " + std::string(h.text());
  handlers_text += "]";
  return lib::Sprintf("{Group:\"%s\" MatcherSetsRaw:%s HandlersRaw:%s Terminal:%t}", group, sets, handlers_text,
                      terminal);
}

lib::Error ProvisionMatchers(RouteList& routes, Context& ctx) {
  for (size_t i = 0; i < routes.size(); ++i)
    if (lib::Error err = routes[i].ProvisionMatchers(ctx)) return lib::Errorf("route %d: %v", i, err);
  return {};
}

lib::Error ProvisionHandlers(RouteList& routes, Context& ctx, std::shared_ptr<Metrics> metrics) {
  for (size_t i = 0; i < routes.size(); ++i)
    if (lib::Error err = routes[i].ProvisionHandlers(ctx, metrics)) return lib::Errorf("route %d: %v", i, err);
  return {};
}

lib::Error ProvisionRoutes(RouteList& routes, Context& ctx) {
  // The matchers of all routes load before the first handler does. Null metrics make assemble
  // leave out its wrapper.
  if (lib::Error err = ProvisionMatchers(routes, ctx)) return err;
  return ProvisionHandlers(routes, ctx, nullptr);
}

std::shared_ptr<Handler> CompileRoutes(const RouteList& routes, std::shared_ptr<Handler> next) {
  std::shared_ptr<Handler> chain = std::move(next);
  // Built from the back: routes R0 and R1 with next N give R1 continuing with N, then R0
  // continuing with R1, and R0 is returned.
  for (size_t i = routes.size(); i-- > 0;) chain = routes[i].Compile(std::move(chain));
  return chain;
}

const std::shared_ptr<Handler>& ChainEndHandler() {
  // Built on first use, once even with several threads. Chains can share it because it keeps no
  // state; the same holds for the error end below.
  static const std::shared_ptr<Handler> h = std::make_shared<ChainEnd>();
  return h;
}

const std::shared_ptr<Handler>& ErrorChainEndHandler() {
  static const std::shared_ptr<Handler> h = std::make_shared<ErrorChainEnd>();
  return h;
}

}  // namespace ferni::fernihttp
