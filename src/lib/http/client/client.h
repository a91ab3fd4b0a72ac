// The HTTP client for the rest of the system: a transport underneath,
// plus an overall time limit, redirects and short forms for common
// requests.
//
//   Client client;
//   auto resp = co_await client.Get(ctx, "https://example.com/config.json");
//   if (!resp.ok()) ...
//   auto body = co_await ReadBodyLimited(**resp, 1 << 20);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_response.h"
#include "lib/http/client/transport.h"
#include "lib/http/request.h"
#include "lib/time/duration.h"

namespace ferni::lib::http {

// Returned by a redirect policy: stop, and hand back the redirect response
// itself (body unread) instead of an error.
const Error& ErrUseLastResponse();

// Decides whether to follow a redirect to `next`; `via` holds the requests
// made so far, oldest first. An error stops there.
using RedirectPolicy = std::function<Error(const Request& next, const std::vector<const Request*>& via)>;

struct ClientOptions {
  // Null: the process's default transport.
  std::shared_ptr<Transport> transport;
  // Limit of a whole exchange, redirects and reading the body included;
  // zero: none.
  Duration timeout{};
  // Empty: follow up to 10 redirects.
  RedirectPolicy check_redirect;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends req, following redirects as the policy allows (301, 302 and 303
  // continue as GET without a body, HEAD staying HEAD; 307 and 308 keep the
  // method, and are followed only when the request has no body). Errors
  // read `Get "https://x/y": <cause>`. req must stay valid until the
  // response body has ended.
  async::Task<Result<ResponsePtr>> Do(Request& req);

  async::Task<Result<ResponsePtr>> Get(async::Ctx ctx, std::string_view url);
  async::Task<Result<ResponsePtr>> Head(async::Ctx ctx, std::string_view url);
  async::Task<Result<ResponsePtr>> Post(async::Ctx ctx, std::string_view url, std::string_view content_type,
                                        std::string body);

  Transport& transport() { return *options_.transport; }

 private:
  // Sends a request this client made and owns.
  async::Task<Result<ResponsePtr>> send(std::shared_ptr<Request> req);

  ClientOptions options_;
};

// The transport of clients made without one: default settings, proxies
// from the environment.
std::shared_ptr<Transport> DefaultTransport();

// Resolves a reference (a redirect's Location) against a base URL.
Result<URL> ResolveReference(const URL& base, std::string_view ref);

}  // namespace ferni::lib::http
