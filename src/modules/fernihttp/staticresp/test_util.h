// Test helpers for HTTP handler modules: a configuration generation to
// provision routes with, a writer that records everything (interim statuses
// included, and aborts), and serving one request through a chain with the
// per-request state the server would attach.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/admin_route_test_support.h"
#include "ferni/config.h"
#include "ferni/context.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/voviridod/lexer.h"
#include "lib/http/response_writer.h"
#include "lib/json/record.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp::testing {

class RecordingWriter final : public lib::http::ResponseWriter, public lib::http::Aborter {
 public:
  lib::http::Header& Header() override { return header; }
  lib::async::Task<lib::Error> WriteHeader(int code) override {
    if (code < 100 || code > 999) co_return lib::Error("invalid WriteHeader code");
    if (code < 200) {
      interim.push_back(code);
      interim_headers.push_back(header);
    } else if (status == 0) {
      status = code;
    }
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override {
    if (status == 0) status = 200;
    body.append(data.data(), data.size());
    co_return lib::Error{};
  }
  void Abort() override { aborted = true; }

  lib::http::Header header;
  int status = 0;  // the final status, 0 until one is written
  std::vector<int> interim;
  std::vector<lib::http::Header> interim_headers;
  std::string body;
  bool aborted = false;
};

// A configuration generation, cancelled (its modules cleaned up) at the end.
class Generation {
 public:
  Generation() {
    auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Generation() { cancel_(); }
  Context& ctx() { return ctx_; }

  // Routes decoded from JSON and provisioned; a failure throws its message.
  RouteList Routes(std::string_view json) {
    RouteList routes;
    if (lib::Error err = lib::json::StrictUnmarshalJSON(json, routes)) throw std::runtime_error(err.message());
    if (lib::Error err = ProvisionRoutes(routes, ctx_)) throw std::runtime_error(err.message());
    return routes;
  }
  // The first provisioning error of the routes, or "" when they provision.
  std::string RoutesError(std::string_view json) {
    RouteList routes;
    if (lib::Error err = lib::json::StrictUnmarshalJSON(json, routes)) return err.message();
    lib::Error err = ProvisionRoutes(routes, ctx_);
    return err ? err.message() : std::string();
  }

 private:
  Context ctx_;
  std::function<void()> cancel_;
};

struct Served {
  RecordingWriter w;
  lib::Error err;
  lib::http::Request r;
  bool unhandled = false;  // the chain ran to its end handler
};

// Looks at the request (its variables, its replacer) before its state goes.
using Inspect = std::function<void(lib::http::Request&)>;

// Serves r through chain with fresh request state (of server, when given).
inline std::unique_ptr<Served> Serve(ferni::Handler& chain, lib::http::Request r, Server* server = nullptr,
                                     const Inspect& inspect = {}) {
  auto s = std::make_unique<Served>();
  s->r = std::move(r);
  RequestStateHandle st(s->r);
  st->server = server;
  st->writer = &s->w;
  s->err = ferni::testing::RunOnRuntime(chain.ServeHTTP(s->w, s->r));
  if (const PlaceholderValue* v = GetVar(s->r, "unhandled"); v && v->kind() == PlaceholderValue::Kind::kBool)
    s->unhandled = v->boolean();
  if (inspect) inspect(s->r);
  s->r.extension = nullptr;
  return s;
}

// Compiles routes around the end of a primary chain and serves r.
inline std::unique_ptr<Served> ServeRoutes(const RouteList& routes, lib::http::Request r, Server* server = nullptr,
                                           const Inspect& inspect = {}) {
  std::shared_ptr<ferni::Handler> chain = CompileRoutes(routes, ChainEndHandler());
  return Serve(*chain, std::move(r), server, inspect);
}

using ferni::testing::MakeRequest;

// A dispenser over a configuration text of file "Testfile".
inline ferniconfig::voviridod::Dispenser Tokens(std::string_view text) {
  lib::Result<std::vector<ferniconfig::voviridod::Token>> t = ferniconfig::voviridod::Tokenize(text, "Testfile");
  if (!t) throw std::runtime_error(t.error().message());
  return ferniconfig::voviridod::Dispenser(std::move(*t));
}

// A module's JSON form, or the error that encoding gave.
template <class M>
std::string JSONOf(const M& m) {
  lib::Result<std::string> j = MarshalModule(m);
  return j.ok() ? *j : j.error().message();
}

}  // namespace ferni::fernihttp::testing
