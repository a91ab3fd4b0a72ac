/*
 * Executes response bodies from the next handler as templates. ServeHTTP lets that handler write
 * into a recorder, which buffers bodies of the configured content types; a buffered body is run on
 * a template worker, replaced by its output and sent with adjusted headers. Provision has to come
 * first, since it collects the extension functions and fills in defaults that ServeHTTP relies on.
 */
#include "modules/fernihttp/templates/templates.h"

#include "ferni/context.h"
#include "ferni/register.h"
#include "lib/async/runtime.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/template/template.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"
#include "modules/fernihttp/templates/buffer_pool.h"
#include "modules/fernihttp/templates/functions.h"
#include "modules/fernihttp/templates/template_context.h"

namespace ferni::fernihttp::templates {

using lib::async::Task;

FERNI_REGISTER_MODULE(Templates);

ModuleInfo Templates::FerniModule() const { return MakeModuleInfo<Templates>("http.handlers.templates"); }

lib::Error Templates::Provision(Context& ctx) {
  settings_.logger = ctx.Logger(this);
  settings_.delimiters = delimiters;
  if (!match_raw.empty()) {
    lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &Templates::match_raw);
    if (!loaded) return lib::Errorf("loading template extensions: %v", loaded.error());
    for (const auto& [name, module] : loaded->map) {
      auto* cf = dynamic_cast<CustomFunctions*>(module.get());
      if (!cf) {
        return lib::Errorf("loading template extensions: module %s (%s) does not provide template functions", name,
                           lib::DemangledTypeName(typeid(*module)));
      }
      settings_.custom_funcs.push_back(cf->CustomTemplateFunctions());
      // Keeps a reference to the module for as long as the handler holds it, since its functions
      // may depend on it.
      extensions_.push_back(module);
    }
  }
  // ServeHTTP dereferences this without a check. A list configured as empty is kept and matches no
  // response.
  if (!mime_types) mime_types = std::vector<std::string>{"text/html", "text/plain", "text/markdown"};
  // Stays a placeholder here and is expanded for each request.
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
      // A substring match, so "text/html; charset=utf-8" matches "text/html".
      if (ct.find(mt) != std::string_view::npos) return true;
    }
    return false;
  });
  // A body larger than a template may be is never held whole (a big text
  // file would otherwise sit in memory only to be refused by the parser).
  constexpr size_t kMaxBody = lib::tmpl::Limits{}.max_template_bytes;
  rec.setBufferLimit(kMaxBody);
  lib::Error next_err = co_await next.ServeHTTP(rec, r);
  // Tested before next_err, so an oversized body is reported as such whatever the handler
  // returned.
  if (rec.BufferOverflowed()) {
    dropContentHeaders(rec.Header());
    co_return Error(500, lib::Errorf("template of more than %d bytes exceeds the limit", kMaxBody));
  }
  if (next_err) co_return next_err;
  if (!rec.Buffered()) co_return lib::Error();

  // Execute the page.
  std::shared_ptr<const lib::fs::FS> root;
  if (!file_root.empty()) {
    const Replacer* repl = GetReplacer(r);
    root = NewTemplateFS(repl ? repl->ReplaceAll(file_root, ".") : file_root);
  }
  std::shared_ptr<TemplateContext> tctx = TemplateContext::New({root, &r, &rec.Header(), &settings_});
  // The captures by reference hold because the await ends only after the function has finished.
  // buf goes in as the template's source and comes out as its output.
  lib::Error err = co_await RunTemplateWork([&] { return tctx->executeTemplateInBuffer(r.url.path, buf); },
                                     IsVirtualRequest(r));
  tctx.reset();
  if (err) {
    // Keeps template source or partial output from being sent along with the error.
    buf.clear();
    dropContentHeaders(rec.Header());
    // A handler error in the chain (httpError, placeholder) keeps its status.
    co_return Error(500, err);
  }

  // A status of 0 means none was recorded and counts as 200.
  const int status = rec.Status() ? rec.Status() : 200;
  lib::http::Header& h = rec.Header();
  // These responses carry no body, so the buffer's size would be a wrong length to announce. For
  // HEAD the buffer need not hold what a GET would produce.
  if (r.method == "HEAD" || (r.method == "CONNECT" && status >= 200 && status < 300) ||
      (status >= 100 && status < 200) || status == 204 || status == 304) {
    h.Del("Content-Length");
  } else {
    h.Set("Content-Length", std::to_string(buf.size()));
  }
  // These describe the body before execution. The same source can render differently for each
  // request, so old validators could make a client keep a stale page, and byte ranges would not
  // fit the output.
  h.Del("Accept-Ranges");
  h.Del("Last-Modified");
  h.Del("Etag");
  co_return co_await rec.WriteResponse();
}

}  // namespace ferni::fernihttp::templates
