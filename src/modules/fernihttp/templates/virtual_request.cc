#include "modules/fernihttp/templates/virtual_request.h"

#include <algorithm>
#include <future>
#include <memory>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/strconv.h"
#include "lib/http/handler.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/http/url.h"
#include "lib/template/template.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::templates {

using lib::async::Task;

namespace {

// Deeper nesting than this is taken for a cycle.
constexpr int64_t kMaxIncludeDepth = 2;

// Collects what a virtual sub-request writes; nothing goes to a client.
class VirtualResponseWriter final : public lib::http::ResponseWriter {
 public:
  explicit VirtualResponseWriter(std::string* body) : body_(body) {}
  lib::http::Header& Header() override { return header_; }
  Task<lib::Error> WriteHeader(int status_code) override {
    status = status_code;
    co_return lib::Error();
  }
  Task<lib::Error> Write(std::span<const char> data) override {
    // The body becomes a template: no larger than one may be.
    if (data.size() > kMaxBody - std::min(kMaxBody, body_->size())) {
      overflowed = true;
      co_return lib::Errorf("virtual request: body exceeds the limit of %d bytes", kMaxBody);
    }
    body_->append(data.data(), data.size());
    co_return lib::Error();
  }

  static constexpr size_t kMaxBody = lib::tmpl::Limits{}.max_template_bytes;
  int status = 0;
  bool overflowed = false;

 private:
  lib::http::Header header_;
  std::string* body_;
};

Task<void> serveVirtual(lib::http::Handler* server, std::shared_ptr<lib::http::Request> req,
                        VirtualResponseWriter* w) {
  co_await server->ServeHTTP(*w, *req);
}

}  // namespace

lib::Result<int> nextIncludeDepth(std::string_view value) {
  if (value.empty()) return 1;
  lib::Result<int64_t> n = lib::ParseInt(value, 10, 64);
  if (!n) return lib::Errorf("parsing %s: %v", kIncludeDepthHeader, n.error());
  // A negative depth would count up forever without reaching the limit.
  if (*n < 0)
    return lib::Errorf("parsing %s: %v", kIncludeDepthHeader, lib::Errorf("negative depth %d", *n));
  if (*n > kMaxIncludeDepth) return lib::Error("virtual request cycle");
  return static_cast<int>(*n + 1);
}

lib::Result<std::string> virtualRequest(const TemplateContext& ctx, std::string_view uri) {
  const lib::http::Request& cur = ctx.Req();
  lib::Result<int> depth = nextIncludeDepth(cur.header.Get(kIncludeDepthHeader));
  if (!depth) return depth.error();

  std::optional<boost::asio::any_io_executor> ex = contextExecutor(ctx);
  auto* server = dynamic_cast<lib::http::Handler*>(GetServer(cur));
  if (!ex || !server) return lib::Error("virtual request: no server to serve it");
  // The sub-request runs on the loop; waiting for it there would never end.
  if (lib::async::Loop::Current()) return lib::Error("virtual request: cannot wait on an event loop thread");

  lib::Result<lib::http::URL> u = lib::http::ParseURL(uri);
  if (!u) return u.error();
  auto req = std::make_shared<lib::http::Request>();
  req->method = "GET";
  req->url = std::move(*u);
  req->request_uri = req->url.RequestURI();
  req->host = cur.host;
  // The real peer: rules that trust the loopback address must not be
  // reachable through a page that includes another one.
  req->remote_addr = cur.remote_addr;
  req->local_addr = cur.local_addr;
  req->header = cur.header;
  req->header.Set("Accept-Encoding", "identity");
  req->header.Set(kIncludeDepthHeader, std::to_string(*depth));
  req->trailer = cur.trailer;
  req->SetContext(VirtualRequestContext());

  std::string body;
  VirtualResponseWriter vw(&body);
  try {
    lib::async::SpawnFuture(*ex, serveVirtual(server, req, &vw)).get();
  } catch (const std::exception& e) {
    return lib::Errorf("virtual request: %s", e.what());
  }
  if (vw.overflowed) return lib::Errorf("virtual request: body exceeds the limit of %d bytes", vw.kMaxBody);
  if (vw.status >= 400) return lib::Errorf("http %d", vw.status);
  return body;
}

}  // namespace ferni::fernihttp::templates
