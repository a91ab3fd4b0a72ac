#include "modules/fernihttp/templates/templates.h"

#include <future>
#include <mutex>

#include "ferni/context.h"
#include "ferni/register.h"
#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/strconv.h"
#include "lib/http/handler.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/http/url.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"
#include "modules/fernihttp/templates/functions.h"
#include "modules/fernihttp/templates/template_context.h"

namespace ferni::fernihttp::templates {

using lib::async::Task;

FERNI_REGISTER_MODULE(Templates);

namespace {

// Response bodies held for execution, reused across requests.
class BufferPool {
 public:
  std::string Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Put(std::string s) {
    // Huge pages are not worth keeping around.
    if (s.capacity() > (1 << 20)) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

BufferPool& bufferPool() {
  static auto* p = new BufferPool;
  return *p;
}

struct PooledBuffer {
  std::string buf = bufferPool().Get();
  ~PooledBuffer() { bufferPool().Put(std::move(buf)); }
};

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
    body_->append(data.data(), data.size());
    co_return lib::Error();
  }

  int status = 0;

 private:
  lib::http::Header header_;
  std::string* body_;
};

Task<void> serveVirtual(lib::http::Handler* server, std::shared_ptr<lib::http::Request> req,
                        VirtualResponseWriter* w) {
  co_await server->ServeHTTP(*w, *req);
}

}  // namespace

ModuleInfo Templates::FerniModule() const { return MakeModuleInfo<Templates>("http.handlers.templates"); }

lib::Error Templates::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (!match_raw.empty()) {
    lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &Templates::match_raw);
    if (!loaded) return lib::Errorf("loading template extensions: %v", loaded.error());
    for (const auto& [name, module] : loaded->map) {
      auto* cf = dynamic_cast<CustomFunctions*>(module.get());
      if (!cf) {
        return lib::Errorf("loading template extensions: module %s (%s) does not provide template functions", name,
                           lib::DemangledTypeName(typeid(*module)));
      }
      custom_funcs_.push_back(cf->CustomTemplateFunctions());
      extensions_.push_back(module);
    }
  }
  if (!mime_types) mime_types = std::vector<std::string>{"text/html", "text/plain", "text/markdown"};
  if (file_root.empty()) file_root = "{http.vars.root}";
  return {};
}

lib::Error Templates::Validate() {
  if (!delimiters.empty() && delimiters.size() != 2)
    return lib::Error("delimiters must consist of exactly two elements: opening and closing");
  return {};
}

Task<lib::Error> Templates::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) {
  PooledBuffer pooled;
  std::string& buf = pooled.buf;
  ResponseRecorder rec(w, &buf, [this](int, lib::http::Header& header) {
    const std::string_view ct = header.Get("Content-Type");
    for (const std::string& mt : *mime_types) {
      if (ct.find(mt) != std::string_view::npos) return true;
    }
    return false;
  });
  if (lib::Error err = co_await next.ServeHTTP(rec, r)) co_return err;
  if (!rec.Buffered()) co_return lib::Error();

  // Execute the page.
  std::shared_ptr<const lib::fs::FS> root;
  if (!file_root.empty()) {
    const Replacer* repl = GetReplacer(r);
    root = NewTemplateFS(repl ? repl->ReplaceAll(file_root, ".") : file_root);
  }
  std::shared_ptr<TemplateContext> tctx = TemplateContext::New({root, &r, &rec.Header(), this});
  lib::Error err = co_await RunTemplateWork([&] { return tctx->executeTemplateInBuffer(r.url.path, buf); },
                                     IsVirtualRequest(r));
  tctx.reset();
  if (err) {
    buf.clear();
    dropContentHeaders(rec.Header());
    // A handler error in the chain (httpError, placeholder) keeps its status.
    co_return Error(500, err);
  }

  const int status = rec.Status() ? rec.Status() : 200;
  lib::http::Header& h = rec.Header();
  if (r.method == "HEAD" || (r.method == "CONNECT" && status >= 200 && status < 300) ||
      (status >= 100 && status < 200) || status == 204 || status == 304) {
    h.Del("Content-Length");
  } else {
    h.Set("Content-Length", std::to_string(buf.size()));
  }
  h.Del("Accept-Ranges");
  h.Del("Last-Modified");
  h.Del("Etag");
  co_return co_await rec.WriteResponse();
}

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
  if (vw.status >= 400) return lib::Errorf("http %d", vw.status);
  return body;
}

}  // namespace ferni::fernihttp::templates
