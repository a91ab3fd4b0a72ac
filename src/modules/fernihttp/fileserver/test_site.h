// Test helpers of the file server folder: a site in a temporary directory
// and serving one request through provisioned routes with the state the
// server would attach (the request as received, an error being handled).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::fileserver::testing {

using fernihttp::testing::Generation;
using fernihttp::testing::RecordingWriter;

class TempSite {
 public:
  TempSite() {
    char tmpl[] = "/tmp/ferni-fileserver-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempSite() { std::filesystem::remove_all(dir_); }
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  // Writes rel (creating its directories) with content.
  void file(std::string_view rel, std::string_view content) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }
  void symlink(std::string_view target, std::string_view rel) const {
    std::filesystem::create_symlink(target, path(rel));
  }
  // Sets rel's modification time to seconds after the epoch.
  void mtime(std::string_view rel, int64_t seconds) const {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path(rel).c_str(), times, 0);
  }

 private:
  std::string dir_;
};

struct Served {
  RecordingWriter w;
  lib::Error err;
  lib::http::Request r;
};

struct ServeOptions {
  std::string received;              // the target as received, when a rewrite came before
  lib::Error handler_chain_error;    // set: served as inside an error route
  std::function<void(lib::http::Request&)> before;  // e.g. setting variables
  lib::http::Header response_header;  // what an earlier handler put on the response
};

// Serves one request through the routes.
inline std::unique_ptr<Served> ServeWith(const RouteList& routes, lib::http::Request r, const ServeOptions& o = {}) {
  std::shared_ptr<ferni::Handler> chain = CompileRoutes(routes, ChainEndHandler());
  auto s = std::make_unique<Served>();
  s->r = std::move(r);
  RequestStateHandle st(s->r);
  st->writer = &s->w;
  st->request = &s->r;
  st->original.method = s->r.method;
  st->original.request_uri = s->r.request_uri.empty() ? s->r.url.RequestURI() : s->r.request_uri;
  st->original.url = s->r.url;
  st->original_saved = true;
  if (!o.received.empty()) {
    lib::Result<lib::http::URL> u = lib::http::ParseRequestURI(o.received);
    if (u) st->original.url = *u;
  }
  st->handler_chain_error = o.handler_chain_error;
  s->w.header = o.response_header;
  if (o.before) o.before(s->r);
  s->err = ferni::testing::RunOnRuntime(chain->ServeHTTP(s->w, s->r));
  s->r.extension = nullptr;
  return s;
}

// The status a served request ends with: the written one, or the handler
// error's; 0 when the chain ran to its end without an answer.
inline int StatusOf(const Served& s) {
  if (s.w.status) return s.w.status;
  if (const HandlerError* he = AsHandlerError(s.err)) return he->status_code;
  return s.err ? 500 : 0;
}

}  // namespace ferni::fernihttp::fileserver::testing
