#include "modules/fernihttp/subroute/subroute.h"

#include "lib/http/request.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::subroute {

FERNI_REGISTER_MODULE(Subroute);

ModuleInfo Subroute::FerniModule() const { return MakeModuleInfo<Subroute>("http.handlers.subroute"); }

lib::Error Subroute::Provision(Context& ctx) {
  if (!routes.empty())
    if (lib::Error err = ProvisionRoutes(routes, ctx)) return lib::Errorf("setting up subroutes: %v", err);
  if (errors)
    if (lib::Error err = ProvisionRoutes(errors->routes, ctx))
      return lib::Errorf("setting up error subroutes: %v", err);
  return {};
}

lib::async::Task<lib::Error> Subroute::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                 Handler& next) {
  // The chain is owned by whoever called us and outlives this call.
  std::shared_ptr<Handler> tail(std::shared_ptr<Handler>(), &next);
  lib::Error err = co_await CompileRoutes(routes, tail)->ServeHTTP(w, r);
  if (!err || !errors) co_return err;

  // The error routes see the failure (placeholders and chain error) only
  // while they run; the request as seen by the caller is left as it was.
  RequestState* st = StateOf(r);
  lib::Error outer_error = st ? st->handler_chain_error : lib::Error{};
  lib::http::Request* outer_request = st ? st->request : nullptr;
  lib::http::Request er = HTTPErrorConfig::WithError(r, err);
  if (st) st->request = &er;
  lib::Error result = co_await CompileRoutes(errors->routes, tail)->ServeHTTP(w, er);
  if (st) {
    st->request = outer_request;
    st->handler_chain_error = outer_error;
  }
  co_return result;
}

}  // namespace ferni::fernihttp::subroute
