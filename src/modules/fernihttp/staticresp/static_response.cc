#include "modules/fernihttp/staticresp/static_response.h"

#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/http/errors.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/scanner.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/placeholders_body.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::staticresp {
namespace {

using lib::async::Task;

// A body that is a JSON object or array is served as JSON, anything else as
// text.
std::string_view contentTypeFor(std::string_view body) {
  std::string_view t = lib::TrimSpace(body);
  const bool bracketed =
      t.size() >= 3 && ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'));
  return bracketed && lib::json::Valid(t) ? "application/json" : "text/plain; charset=utf-8";
}

}  // namespace

FERNI_REGISTER_MODULE(StaticResponse);

ModuleInfo StaticResponse::FerniModule() const {
  return MakeModuleInfo<StaticResponse>("http.handlers.static_response");
}

lib::Error StaticResponse::Provision(Context&) {
  reads_body_ = MentionsRequestBody(body) || MentionsRequestBody(status_code.String());
  for (const auto& [name, values] : headers)
    for (const std::string& v : values) reads_body_ = reads_body_ || MentionsRequestBody(v);
  return {};
}

Task<lib::Error> StaticResponse::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) {
  if (abort) {
    // A writer that cannot abort fails the request rather than answer it.
    if (lib::http::ResponseController(w).Abort()) co_return lib::Error{};
    co_return lib::http::ErrAbortHandler();
  }
  // Over the limit, the placeholders carry the error and render its text.
  if (reads_body_) (void)co_await PrefetchRequestBody(r);
  const Replacer* repl = GetReplacer(r);
  // Texts without braces are used in place; the rest is built in scratch.
  auto known = [repl](const std::string& text, std::string& scratch) -> std::string_view {
    return repl ? repl->ReplaceKnown(text, "", scratch) : std::string_view(text);
  };
  std::string name_scratch, value_scratch, body_scratch;

  lib::http::Header& h = w.Header();
  if (close) {
    r.close = true;
    h.Set("Connection", "close");
  }
  for (const auto& [name, values] : headers) {
    const std::string_view field = known(name, name_scratch);
    h.Del(field);
    if (values.empty()) h.SetValues(field, {});
    for (const std::string& v : values) h.Add(field, known(v, value_scratch));
  }

  const std::string_view body_text = known(body, body_scratch);
  if (!body_text.empty() && h.Get("Content-Type").empty()) h.Set("Content-Type", contentTypeFor(body_text));
  // Present without a value: the server must not guess a type either.
  if (h.Get("Content-Type").empty()) h.SetValues("Content-Type", {});

  int status = 200;
  if (RequestState* st = StateOf(r))
    if (const HandlerError* he = OwnHandlerError(st->handler_chain_error); he && he->status_code > 0)
      status = he->status_code;
  if (!status_code.empty()) {
    std::string_view text = repl ? repl->ReplaceAll(status_code.String(), "", value_scratch) : status_code.String();
    lib::Result<int64_t> n = lib::ParseInt(text, 10, 32);
    if (!n.ok()) co_return fernihttp::Error(500, n.error());
    status = static_cast<int>(*n);
  }

  // The writer refuses codes outside 100 to 999; that must not turn into
  // the 200 a later write would imply.
  if (lib::Error err = co_await w.WriteHeader(status)) co_return fernihttp::Error(500, err);
  if (status == 103) co_return co_await next.ServeHTTP(w, r);
  if (!body_text.empty()) (void)co_await w.Write(body_text);
  co_return lib::Error{};
}

bool looksLikeStatus(std::string_view arg) {
  if (arg.size() != 3) return false;
  lib::Result<int64_t> n = lib::ParseInt(arg, 10, 64);
  return n.ok() && *n > 0;
}

lib::Error readTextAndStatus(ferniconfig::voviridod::Dispenser& d, std::string& text, WeakString& status) {
  d.Next();  // the directive's name
  std::vector<std::string> args = d.RemainingArgs();
  switch (args.size()) {
    case 1:
      if (looksLikeStatus(args[0])) {
        status = WeakString(args[0]);
      } else {
        text = args[0];
      }
      return {};
    case 2:
      text = args[0];
      status = WeakString(args[1]);
      return {};
    default:
      return d.ArgErr();
  }
}

lib::Error StaticResponse::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  if (lib::Error err = readTextAndStatus(d, body, status_code)) return err;
  while (d.NextBlock(0)) {
    const std::string sub = d.Val();
    if (sub == "body") {
      if (!body.empty()) return d.Err("body already specified");
      if (!d.AllArgs(&body)) return d.ArgErr();
    } else if (sub == "close") {
      if (close) return d.Err("close already specified");
      close = true;
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::staticresp
