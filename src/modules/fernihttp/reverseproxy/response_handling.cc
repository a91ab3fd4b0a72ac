// handle_response entries and the relay of informational responses.
#include "modules/fernihttp/reverseproxy/response_handling.h"

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/http/client/transport.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

const lib::async::Key<handleResponseContext*> kHandleResponseCtxKey("reverse_proxy_handle_response_context");

handleResponseContext* handleResponseContextOf(const lib::http::Request& r) {
  handleResponseContext* const* p = r.Context().Value(kHandleResponseCtxKey);
  return p ? *p : nullptr;
}

namespace {

// (A free coroutine: its arguments live in its frame.)
lib::async::Task<lib::Error> relayInformational(lib::http::ResponseWriter* to, const bool* finished, int code,
                                                const lib::http::Header& header) {
  if (*finished) co_return lib::Error{};
  lib::http::ResponseWriter& w = *to;
  // The informational fields go out with this status only, never with the
  // final response.
  lib::http::Header saved = w.Header();
  lib::http::Header info = header;
  stripHopByHopHeaders(info);
  copyHeader(w.Header(), info);
  // A client that cannot take it fails on the final response too.
  (void)co_await w.WriteHeader(code);
  w.Header() = std::move(saved);
  co_return lib::Error{};
}

}  // namespace

informationalRelay::informationalRelay(lib::http::ResponseWriter& w) : state_(std::make_shared<State>()) {
  state_->w = &w;
  // One pointer: the function holds it without an allocation of its own.
  State* s = state_.get();
  state_->got_1xx = [s](int code, const lib::http::Header& header) {
    return relayInformational(s->w, &s->finished, code, header);
  };
}

lib::async::Ctx informationalRelay::attach(const lib::async::Ctx& ctx, const DialInfo* dial) const {
  return lib::http::WithClientRequestOptions(ctx, std::shared_ptr<const lib::http::ClientRequestOptions>(state_),
                                             kDialInfoCtxKey, dial);
}

lib::Error Handler::provisionHandleResponse(Context& c) {
  for (size_t i = 0; i < HandleResponses.size(); ++i) {
    ResponseHandler& rh = HandleResponses[i];
    if (!rh.routes || rh.routes->empty()) continue;
    if (lib::Error err = ProvisionRoutes(*rh.routes, c)) {
      return lib::Errorf("provisioning response handler %d: %v", static_cast<int>(i), err);
    }
  }
  return {};
}

namespace {

// Failures after the upstream answered are the handler's, not the
// upstream's: they are neither retried nor counted against it.
lib::Error afterRoundtrip(lib::Error err) {
  std::string msg = err.message();
  return lib::Error::WithPayload(std::move(msg), RoundtripSucceededPayload{}, std::move(err));
}

}  // namespace

lib::async::Task<lib::Error> Handler::handleResponse(lib::http::ResponseWriter& w, lib::http::Request& clientReq,
                                                     lib::http::Response& res, Replacer& repl,
                                                     lib::async::Clock::time_point start, fernihttp::Handler& next,
                                                     bool& handled) {
  handled = false;
  for (size_t i = 0; i < HandleResponses.size(); ++i) {
    const ResponseHandler& rh = HandleResponses[i];
    if (rh.match && !rh.match->Match(res.status_code, res.header)) continue;

    if (rh.status_code.empty()) {
      handled = true;
      logger.Debug("handling response", lib::log::Int("handler", static_cast<int64_t>(i)));
      handleResponseContext hrc;
      hrc.handler = this;
      hrc.response = &res;
      hrc.start = start;
      hrc.logger = logger;
      const lib::async::Ctx saved = clientReq.Context();
      clientReq.SetContext(lib::async::WithValue(saved, kHandleResponseCtxKey, &hrc));
      lib::Error err;
      if (rh.routes && !rh.routes->empty()) {
        // Routes that write nothing fall through to the proxy's own next
        // handler (borrowed: it outlives this call).
        std::shared_ptr<fernihttp::Handler> end(std::shared_ptr<fernihttp::Handler>(), &next);
        err = co_await CompileRoutes(*rh.routes, std::move(end))->ServeHTTP(w, clientReq);
      } else {
        err = co_await next.ServeHTTP(w, clientReq);
      }
      clientReq.SetContext(saved);
      if (!hrc.isFinalized) res.body->Close();
      if (err) co_return afterRoundtrip(std::move(err));
      co_return lib::Error{};
    }

    std::string scratch;
    const std::string_view text = repl.ReplaceAll(rh.status_code.String(), "", scratch);
    lib::Result<int64_t> code = lib::ParseInt(text, 10, 64);
    if (code && *code != 0 && (*code < 100 || *code > 999)) {
      code = lib::Errorf("status code out of range: %d", *code);
    }
    if (!code) {
      handled = true;
      res.body->Close();
      co_return afterRoundtrip(fernihttp::Error(500, code.error()));
    }
    if (*code != 0) res.status_code = static_cast<int>(*code);
    break;
  }
  co_return lib::Error{};
}

}  // namespace ferni::fernihttp::reverseproxy
