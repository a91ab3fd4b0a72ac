/*
 * Ends a request's handler chain by returning an error that carries a configured status and
 * message. The config parser fills the two texts, and placeholders in them are resolved anew for
 * each request. A bad status becomes a 500 whose cause says what was wrong.
 */
#include "modules/fernihttp/staticresp/static_error.h"

#include "lib/base/strconv.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/staticresp/static_response.h"

namespace ferni::fernihttp::staticresp {

FERNI_REGISTER_MODULE(StaticError);

ModuleInfo StaticError::FerniModule() const { return MakeModuleInfo<StaticError>("http.handlers.error"); }

lib::async::Task<lib::Error> StaticError::ServeHTTP(lib::http::ResponseWriter&, lib::http::Request& r, Handler&) {
  const Replacer* repl = GetReplacer(r);
  int status = 500;
  if (!status_code.empty()) {
    // Unknown placeholders vanish here, so "4{no.such}10" reads as 410, while the message below
    // keeps them as written.
    std::string text = repl ? repl->ReplaceAll(status_code.String(), "") : status_code.String();
    lib::Result<int64_t> n = lib::ParseInt(text, 10, 32);
    if (!n.ok()) co_return fernihttp::Error(500, n.error());
    status = static_cast<int>(*n);
  }
  std::string message = repl ? repl->ReplaceKnown(error, "") : error;
  // A status no response can carry would leave the request answered as a
  // success.
  if (status < 100 || status > 999)
    co_return fernihttp::Error(500, lib::Errorf("invalid status code %d for error %q", status, message));
  co_return fernihttp::Error(status, lib::Error(std::move(message)));
}

lib::Error StaticError::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  if (lib::Error err = readTextAndStatus(d, error, status_code)) return err;
  while (d.NextBlock(0)) {
    const std::string sub = d.Val();
    if (sub != "message") return d.Errf("unrecognized subdirective '%s'", sub);
    // Also catches a message given on the directive's own line, which readTextAndStatus has
    // already stored.
    if (!error.empty()) return d.Err("message already specified");
    if (!d.AllArgs(&error)) return d.ArgErr();
  }
  return {};
}

}  // namespace ferni::fernihttp::staticresp
