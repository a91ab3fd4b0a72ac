/*
 * Answers the client from an upstream response that the reverse proxy holds aside while its
 * handle_response routes run. Both handlers reach that response through the context attached to
 * the request and fail with status 500 when there is none. One sends it through the proxy
 * handler's own sendResponse and ends the chain, with isFinalized in the shared context guarding
 * against a second send. The other adds a filtered copy of the header fields to the writer and
 * passes control on, so it has to run before whatever writes the body.
 */
#include "modules/fernihttp/reverseproxy/copy_response.h"

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/strconv.h"
#include "lib/http/header.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/response_handling.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

FERNI_REGISTER_MODULE(CopyResponseHandler);
FERNI_REGISTER_MODULE(CopyResponseHeadersHandler);
FERNI_REGISTER_HANDLER_DIRECTIVE("copy_response", CopyResponseHandler);
FERNI_REGISTER_HANDLER_DIRECTIVE("copy_response_headers", CopyResponseHeadersHandler);

// ---- copy_response ----

ModuleInfo CopyResponseHandler::FerniModule() const {
  return MakeModuleInfo<CopyResponseHandler>("http.handlers.copy_response");
}

lib::Error CopyResponseHandler::Provision(Context& ctx) {
  ctx_ = ctx;
  return {};
}

// The next handler is left unnamed because it is never called: sending the held response ends the
// chain.
lib::async::Task<lib::Error> CopyResponseHandler::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                            fernihttp::Handler&) {
  // Filled only when the request carries no replacer. It lives in the coroutine's frame, so the
  // pointer stays valid until sendResponse has finished.
  std::optional<Replacer> localRepl;
  Replacer* repl = GetReplacer(r);
  if (repl == nullptr) repl = &localRepl.emplace();
  handleResponseContext* hrc = handleResponseContextOf(r);
  if (hrc == nullptr) {
    co_return fernihttp::Error(
        500, lib::Error("cannot use 'copy_response' outside of reverse_proxy's handle_response routes"));
  }
  // A second copy_response in the same route finds the body gone.
  if (hrc->isFinalized) co_return lib::Error{};
  // Placeholders get their values per request, so a status that is not a number shows up only
  // here, as a 500. These error returns come before isFinalized is set, leaving the held response
  // unsent.
  if (!StatusCode.empty()) {
    std::string scratch;
    const std::string_view text = repl->ReplaceAll(StatusCode.String(), "", scratch);
    lib::Result<int64_t> code = lib::ParseInt(text, 10, 64);
    if (!code) co_return fernihttp::Error(500, code.error());
    // The writer refuses other codes only once the response is under way.
    if (*code < 100 || *code > 999) {
      co_return fernihttp::Error(500, lib::Errorf("status code out of range: %d", *code));
    }
    // Changes the held response itself, which sendResponse then reads.
    hrc->response->status_code = static_cast<int>(*code);
  }
  // Set before the send is awaited, so a later copy_response does nothing even if this send fails
  // partway.
  hrc->isFinalized = true;
  co_return co_await hrc->handler->sendResponse(w, r, *hrc->response, *repl, hrc->start, hrc->logger);
}

lib::Error CopyResponseHandler::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() == 1) {
    // The upper bound is not checked at this point: "1000" is stored and then refused by
    // ServeHTTP, whose range is 100 to 999.
    if (lib::Result<int64_t> n = lib::ParseInt(args[0], 10, 64); n && *n > 0) {
      StatusCode = args[0];
      return {};
    }
  }
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub != "status") return d.Errf("unrecognized subdirective '%s'", sub);
    if (!d.NextArg()) return d.ArgErr();
    // A repeated "status" line overwrites the one before it.
    StatusCode = d.Val();
  }
  return {};
}

// ---- copy_response_headers ----

ModuleInfo CopyResponseHeadersHandler::FerniModule() const {
  return MakeModuleInfo<CopyResponseHeadersHandler>("http.handlers.copy_response_headers");
}

// Canonical keys let ServeHTTP look up field names directly, however the configuration spelled
// them: "content-type" is stored as "Content-Type". Clearing first keeps names from an earlier
// call out of the sets.
lib::Error CopyResponseHeadersHandler::Provision(Context& ctx) {
  ctx_ = ctx;
  includeMap_.clear();
  excludeMap_.clear();
  for (const std::string& f : Include) includeMap_.insert(lib::http::CanonicalHeaderKey(f));
  for (const std::string& f : Exclude) excludeMap_.insert(lib::http::CanonicalHeaderKey(f));
  return {};
}

lib::Error CopyResponseHeadersHandler::Validate() {
  if (!Include.empty() && !Exclude.empty()) {
    return lib::Error("cannot define both 'exclude' and 'include' lists at the same time");
  }
  return {};
}

lib::async::Task<lib::Error> CopyResponseHeadersHandler::ServeHTTP(lib::http::ResponseWriter& w,
                                                                   lib::http::Request& r, fernihttp::Handler& next) {
  const handleResponseContext* hrc = handleResponseContextOf(r);
  if (hrc == nullptr) {
    co_return fernihttp::Error(
        500, lib::Error("cannot use 'copy_response_headers' outside of reverse_proxy's handle_response routes"));
  }
  // A copy: the held response stays as it came.
  lib::http::Header fields = hrc->response->header;
  stripHopByHopHeaders(fields);
  lib::http::Header& out = w.Header();
  for (const lib::http::Header::Field& f : fields.Fields()) {
    // The held body's length says nothing of the body the route writes,
    // and a wrong one breaks the response's framing.
    if (f.placeholder || f.name == "Content-Length") continue;
    // An empty set means no filter, not an empty selection. With "x-a" included, X-A passes and
    // X-B is skipped.
    if (!includeMap_.empty() && !includeMap_.contains(f.name)) continue;
    if (!excludeMap_.empty() && excludeMap_.contains(f.name)) continue;
    // Add rather than replace, so repeated fields such as Set-Cookie keep all their values, next
    // to those already on the client's response.
    out.Add(f.name, f.value);
  }
  co_return co_await next.ServeHTTP(w, r);
}

lib::Error CopyResponseHeadersHandler::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    // Several "include" or "exclude" lines add up. Mixing the two kinds parses without error and
    // is left to Validate.
    if (sub == "include") {
      for (std::string& f : d.RemainingArgs()) Include.push_back(std::move(f));
    } else if (sub == "exclude") {
      for (std::string& f : d.RemainingArgs()) Exclude.push_back(std::move(f));
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy
