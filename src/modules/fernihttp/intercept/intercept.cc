/*
 * Runs the next handler against a wrapping writer whose recorder asks, at each status line,
 * whether the body should go into a pooled buffer or straight to the client. ServeHTTP then reads
 * the outcome from that wrapper: a streamed response needs nothing more, while a held one is sent
 * on, with another status if one was chosen, or handed to the compiled chain of the chosen
 * handler. Provision has to run before serving, because chains_ is indexed by position in
 * handle_response. Configuration text is read in two passes, UnmarshalVoviridod and then
 * FinalizeUnmarshalVoviridod, which share lines_.
 */
#include "modules/fernihttp/intercept/intercept.h"

#include <charconv>
#include <utility>

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/strings.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp::intercept {
namespace {

// Hold buffers, kept per thread so that taking one needs no lock. A buffer
// given back on another thread simply joins that thread's list.
class BufferPool {
 public:
  ~BufferPool() {
    for (std::string* b : free_) delete b;
  }
  // The pool owns only the buffers on its list; one that is taken belongs to the caller until it
  // comes back through give().
  std::string* take() {
    if (free_.empty()) return new std::string();
    std::string* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give(std::string* b) {
    // A huge body once must not pin its memory for the life of the thread.
    if (free_.size() >= kMaxFree || b->capacity() > kMaxKeptCapacity) {
      delete b;
      return;
    }
    // Clearing drops the text but in practice keeps the allocation, which is what makes reuse
    // worthwhile.
    b->clear();
    free_.push_back(b);
  }

 private:
  static constexpr size_t kMaxFree = 64;
  static constexpr size_t kMaxKeptCapacity = 1 << 20;
  std::vector<std::string*> free_;
};

BufferPool& bufferPool() {
  thread_local BufferPool pool;
  return pool;
}

class PooledBuffer {
 public:
  PooledBuffer() : buf_(bufferPool().take()) { buf_->clear(); }
  // The pool is looked up afresh here, since a coroutine may finish on a different thread from the
  // one it began on.
  ~PooledBuffer() { bufferPool().give(buf_); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string* get() const { return buf_; }

 private:
  std::string* buf_;
};

// Ends the chain of a response handler's routes: nothing more to do.
const std::shared_ptr<fernihttp::Handler>& noopHandler() {
  static const std::shared_ptr<fernihttp::Handler> h = std::make_shared<HandlerFunc>(
      [](lib::http::ResponseWriter&, lib::http::Request&) -> lib::async::Task<lib::Error> { co_return lib::Error{}; });
  return h;
}

// A whole decimal integer with an optional sign, or nothing.
std::optional<int> parseStatus(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so a plus is stripped first: "+299" gives 299.
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "200x" parses as 200 but stops at the x, so the result is
  // nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The writer the rest of the chain sees: a recorder that decides, at each
// status line, whether one of the response handlers wants the response.
class interceptedResponseHandler final : public lib::http::ResponseWriter, public lib::http::Unwrapper {
 public:
  // The recorder's callback captures this, so the object has to stay at one address. The writer,
  // buffer, replacer and handler list are borrowed and must outlive it.
  interceptedResponseHandler(lib::http::ResponseWriter& w, std::string* buf, Replacer* repl,
                             const std::vector<ResponseHandler>& handlers)
      : recorder_(w, buf, [this](int status, lib::http::Header& h) { return shouldBuffer(status, h); }),
        repl_(repl),
        handlers_(handlers) {}

  lib::http::Header& Header() override { return recorder_.Header(); }
  lib::async::Task<lib::Error> WriteHeader(int status) override { return recorder_.WriteHeader(status); }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override { return recorder_.Write(data); }
  // Flushes, hijacks and the like reach the connection through the recorder.
  lib::http::ResponseWriter* Unwrap() override { return &recorder_; }

  ResponseRecorder& recorder() { return recorder_; }
  const ResponseHandler* handler() const { return handler_; }
  size_t handlerIndex() const { return index_; }
  int statusOverride() const { return status_override_; }

 private:
  // Takes the first handler in list order whose matcher accepts the response; one without a
  // matcher accepts any response. Returning true holds the body, and the choice stays in handler_,
  // index_ and status_override_ for ServeHTTP to read.
  bool shouldBuffer(int status, lib::http::Header& header) {
    const ResponseHandler* chosen = nullptr;
    for (size_t i = 0; i < handlers_.size(); ++i) {
      const ResponseHandler& rh = handlers_[i];
      if (rh.match && !rh.match->Match(status, header)) continue;
      chosen = &rh;
      handler_ = &rh;
      index_ = i;
      break;
    }
    if (!chosen) return false;
    if (!chosen->status_code.empty()) {
      const std::string& text = chosen->status_code.String();
      std::string_view replaced = text;
      if (repl_) replaced = repl_->ReplaceAll(text, "", scratch_);
      // Text that is not a whole number once placeholders are replaced becomes 500:
      // "{http.request.method}" turns into "GET", hence 500.
      status_override_ = parseStatus(replaced).value_or(500);
      return true;
    }
    return status_override_ == 0;
  }

  ResponseRecorder recorder_;
  Replacer* repl_;
  const std::vector<ResponseHandler>& handlers_;
  const ResponseHandler* handler_ = nullptr;
  size_t index_ = 0;
  // Zero means that no override is set, and ServeHTTP then falls back to the held status.
  int status_override_ = 0;
  std::string scratch_;
};

// The held status and header fields as placeholders.
void setPlaceholders(Replacer& repl, int status, const lib::http::Header& header) {
  repl.Set("http.intercept.status_code", PlaceholderValue(status));
  std::string joined;
  for (std::string_view name : header.Keys()) {
    joined.clear();
    // Repeated fields become one comma-separated value: "a" and "b" give "a,b".
    for (std::string_view v : header.Values(name)) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    std::string key = "http.intercept.header.";
    key += name;
    repl.Set(key, PlaceholderValue(joined));
  }
}

lib::Result<std::shared_ptr<MiddlewareHandler>> parseVoviridod(ferniconfig::httpfernifile::Helper& h) {
  auto ic = std::make_shared<Intercept>();
  if (lib::Error err = ic->UnmarshalVoviridod(h)) return err;
  if (lib::Error err = ic->FinalizeUnmarshalVoviridod(h)) return err;
  return std::shared_ptr<MiddlewareHandler>(std::move(ic));
}

}  // namespace

FERNI_REGISTER_MODULE(Intercept);
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("intercept", parseVoviridod));

ModuleInfo Intercept::FerniModule() const { return MakeModuleInfo<Intercept>("http.handlers.intercept"); }

lib::Error Intercept::Provision(Context& ctx) {
  // One slot per handler, so that an index chosen while serving fits both vectors.
  chains_.assign(handle_response.size(), nullptr);
  for (size_t i = 0; i < handle_response.size(); ++i) {
    ResponseHandler& rh = handle_response[i];
    if (!rh.routes) continue;
    if (lib::Error err = ProvisionRoutes(*rh.routes, ctx))
      return lib::Errorf("provisioning response handler %d: %w", i, err);
    // Compiling follows provisioning, and the chain ends in a handler that does nothing, because
    // the next handler has already run by the time these routes do.
    chains_[i] = CompileRoutes(*rh.routes, noopHandler());
  }
  logger_ = ctx.Logger(this);
  return {};
}

lib::async::Task<lib::Error> Intercept::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                  fernihttp::Handler& next) {
  PooledBuffer buf;
  Replacer* repl = GetReplacer(r);
  interceptedResponseHandler rec(w, buf.get(), repl, handle_response);

  // On an error, anything still held is dropped and the error goes to the caller.
  if (lib::Error err = co_await next.ServeHTTP(rec, r)) co_return err;
  // Streamed: already with the client.
  if (!rec.recorder().Buffered()) co_return lib::Error{};

  const int held_status = rec.recorder().Status();
  const std::string& held = *buf.get();
  // This has to come before the routes run, since they may use these placeholders in their own
  // output.
  if (repl) setPlaceholders(*repl, held_status, w.Header());
  logger_.Debug("handling response", lib::log::Int("handler", int64_t(rec.handlerIndex())));

  const ResponseHandler* rh = rec.handler();
  if (rh && rh->routes) {
    // Passes everything through, counting the status and the body bytes.
    ResponseRecorder passthrough(w, nullptr, {});
    if (lib::Error err = co_await chains_[rec.handlerIndex()]->ServeHTTP(passthrough, r)) co_return err;
    // Whatever the routes leave out is filled in from the held response. With 404 and "gone" held,
    // routes that write nothing give 404 "gone", and routes that write only a 410 give 410 "gone".
    if (passthrough.Status() == 0 && held_status != 0) (void)co_await w.WriteHeader(held_status);
    if (passthrough.Size() == 0 && !held.empty())
      co_return co_await w.Write(std::span<const char>(held.data(), held.size()));
    co_return lib::Error{};
  }

  if (rec.statusOverride() != 0) {
    (void)co_await w.WriteHeader(rec.statusOverride());
  } else if (held_status != 0) {
    (void)co_await w.WriteHeader(held_status);
  }
  if (!held.empty()) co_return co_await w.Write(std::span<const char>(held.data(), held.size()));
  co_return lib::Error{};
}

lib::Error Intercept::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  // Starts afresh, so that lines from an earlier parse do not carry over.
  lines_ = ResponseHandlerLines();
  while (d.NextBlock(0)) {
    // There are three outcomes: an error, true for a line that was taken, and false for an unknown
    // name, which is turned into an error here.
    lib::Result<bool> read = lines_.Read(d, handle_response);
    if (!read) return read.error();
    if (!*read) return d.Errf("unrecognized subdirective %s", d.Val());
  }
  return {};
}

lib::Error Intercept::FinalizeUnmarshalVoviridod(ferniconfig::httpfernifile::Helper& h) {
  return lines_.Finalize(h, handle_response);
}

}  // namespace ferni::fernihttp::intercept
