#include "modules/fernihttp/invoke/invoke.h"

#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/request_server.h"

namespace ferni::fernihttp::invoke {
namespace {

using lib::async::Task;

// The request variable that counts the named routes running inside one
// another; it is gone again once the outermost one returns.
constexpr std::string_view kDepthVar = "invoke.depth";

int64_t depthOf(const lib::http::Request& r) {
  const PlaceholderValue* v = GetVar(r, kDepthVar);
  return v && v->kind() == PlaceholderValue::Kind::kInt ? v->int64() : 0;
}

void setDepth(const lib::http::Request& r, int64_t depth) {
  SetVar(r, kDepthVar, depth > 0 ? PlaceholderValue(depth) : PlaceholderValue());
}

// The named route's way back to the invoker's chain: what follows is not
// inside the named route, so it runs at the invoker's depth.
class ResumeOuterDepth final : public Handler {
 public:
  ResumeOuterDepth(Handler& next, int64_t outer) : next_(next), outer_(outer) {}
  Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    setDepth(r, outer_);
    lib::Error err = co_await next_.ServeHTTP(w, r);
    setDepth(r, outer_ + 1);
    co_return err;
  }

 private:
  Handler& next_;
  const int64_t outer_;
};

}  // namespace

FERNI_REGISTER_MODULE(Invoke);

ModuleInfo Invoke::FerniModule() const { return MakeModuleInfo<Invoke>("http.handlers.invoke"); }

Task<lib::Error> Invoke::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) {
  RequestServer* server = GetServer(r);
  const Route* route = server ? server->namedRoute(name) : nullptr;
  if (!route) co_return lib::Errorf("invoke: route '%s' not found", name);
  const int64_t depth = depthOf(r);
  if (depth >= kMaxInvokeDepth)
    co_return fernihttp::Error(500, lib::Errorf("invoke: route '%s' not run: named routes nested more than %d deep "
                                                "(does a route invoke itself?)",
                                                name, kMaxInvokeDepth));

  // Lives in this frame, which outlives the chain compiled around it.
  ResumeOuterDepth tail(next, depth);
  setDepth(r, depth + 1);
  std::shared_ptr<Handler> chain = route->Compile(std::shared_ptr<Handler>(std::shared_ptr<Handler>(), &tail));
  lib::Error err = co_await chain->ServeHTTP(w, r);
  setDepth(r, depth);
  co_return err;
}

}  // namespace ferni::fernihttp::invoke
