// What every template the server runs sees as its data: the request, the
// live response header, a file tree to read from, and the server's own
// template functions. The templates handler and the directory listing both
// prepare their templates through TemplateContext::NewTemplate.
//
// Executing a template blocks: its functions read files and httpInclude waits
// for a sub-request that runs on the request's event loop. Run executions
// with RunTemplateWork (never on a loop thread, and not on the shared
// blocking pool, whose threads the sub-request's own file reads need).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/asio.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/fs/fs.h"
#include "lib/http/header.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "lib/template/template.h"
#include "lib/template/value.h"

namespace ferni::fernihttp::templates {

// What a templates handler gives the templates it runs.
struct TemplateSettings {
  std::vector<std::string> delimiters;          // opening, closing; empty: the engine's
  std::vector<lib::tmpl::FuncMap> custom_funcs;  // extension functions, in the handler's order
  lib::log::Logger logger;                      // the handler's
};

// The response header as templates see it: Add, Set and Del return "" so
// that calling them in an action prints nothing; Get and Values read.
class WrappedHeader final : public lib::tmpl::Object {
 public:
  explicit WrappedHeader(lib::http::Header* header) : header_(header) {}
  std::string_view TypeName() const override { return "WrappedHeader"; }
  std::optional<lib::Result<lib::tmpl::Value>> Member(std::string_view name, lib::tmpl::Args args) const override;

  lib::http::Header& header() const { return *header_; }

 private:
  lib::http::Header* header_;
};

// A directory tree rooted at `root` ("" is the working directory): names are
// cleaned as absolute slash paths first, so none reaches above the root.
std::shared_ptr<const lib::fs::FS> NewTemplateFS(std::string root);

// The pieces a context is made of.
struct TemplateContextOptions {
  // Where the file functions read; null makes them fail.
  std::shared_ptr<const lib::fs::FS> root;
  // The request being answered; outlives every execution.
  lib::http::Request* req = nullptr;
  // The live response header; outlives every execution.
  lib::http::Header* resp_header = nullptr;
  // The settings of the templates handler running the template, or null
  // (directory listings); they outlive every execution.
  const TemplateSettings* config = nullptr;
};

class TemplateContext final : public lib::tmpl::Object, public std::enable_shared_from_this<TemplateContext> {
 public:
  // Remembers the calling thread's event loop (when there is one), on which
  // httpInclude runs its sub-requests: create contexts on the request's loop.
  static std::shared_ptr<TemplateContext> New(TemplateContextOptions options);
  // A copy (its own Args and no current template; the same request, header,
  // root and configuration).
  std::shared_ptr<TemplateContext> Clone() const;

  // ---- as data of a template ----
  std::string_view TypeName() const override { return "*templates.TemplateContext"; }
  std::optional<lib::Result<lib::tmpl::Value>> Member(std::string_view name, lib::tmpl::Args args) const override;

  // ---- members ----
  const std::shared_ptr<const lib::fs::FS>& Root() const { return root_; }
  lib::http::Request& Req() const { return *req_; }
  const lib::tmpl::List& Args() const { return args_; }
  void SetArgs(lib::tmpl::List args) { args_ = std::move(args); }
  lib::http::Header& RespHeader() const { return *resp_header_; }
  // The extension function maps, in the handler's order.
  const std::vector<lib::tmpl::FuncMap>& CustomFuncs() const;
  const TemplateSettings* Config() const { return config_; }

  // ---- methods ----
  // The request as the server first received it (an empty one when unknown).
  lib::http::Request OriginalReq() const;
  // The value of the first request cookie named exactly name, or "".
  std::string Cookie(std::string_view name) const;
  // The host part of the peer's address (the whole address without a port).
  std::string RemoteIP() const;
  // The host part of the client address resolved through trusted proxies.
  std::string ClientIP() const;
  // The request's Host without its port; fails when it cannot be split.
  lib::Result<std::string> Host() const;
  // A new empty template of that name with the delimiters and the function
  // sets installed (library, extensions, then the server's own); it becomes
  // this context's current template.
  std::shared_ptr<lib::tmpl::Template> NewTemplate(std::string name);
  const std::shared_ptr<lib::tmpl::Template>& CurrentTemplate() const { return tpl_; }

  // Parses buf as the template `name` (NewTemplate), then replaces buf with
  // its output, executed with this context as data. Blocks (see top).
  lib::Error executeTemplateInBuffer(std::string name, std::string& buf);

  // The executor of the loop the context was made on (opaque here; used by
  // the sub-requests).
  struct LoopRef;
  const std::shared_ptr<LoopRef>& loop() const { return loop_; }

  TemplateContext(const TemplateContext&) = default;

 private:
  struct Private {};

 public:
  TemplateContext(Private, TemplateContextOptions options);

 private:
  std::shared_ptr<const lib::fs::FS> root_;
  lib::http::Request* req_;
  lib::tmpl::List args_;
  lib::http::Header* resp_header_;
  const TemplateSettings* config_;
  std::shared_ptr<lib::tmpl::Template> tpl_;
  std::shared_ptr<LoopRef> loop_;
};

// The executor of the loop ctx was made on, if any.
std::optional<boost::asio::any_io_executor> contextExecutor(const TemplateContext& ctx);

// Runs fn on a template worker thread and resumes the caller on its own
// loop with fn's result. The wait is not cut short by cancellation: fn may
// use the caller's locals. Executions for client requests are bounded (the
// rest wait their turn); those of a page's sub-requests (nested) always get
// a thread at once, since the page that waits for them holds one already.
lib::async::Task<lib::Error> RunTemplateWork(std::function<lib::Error()> fn, bool nested = false);

// The context of a page's sub-request, and whether a request has it.
lib::async::Ctx VirtualRequestContext();
bool IsVirtualRequest(const lib::http::Request& r);

}  // namespace ferni::fernihttp::templates
