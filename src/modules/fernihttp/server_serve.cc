// Serving one request: the state, writers and readers set up around the
// routes, and what follows them (the error's answer, the access log). The
// platform server awaits the routes itself, between the steps.
#include <memory>
#include <optional>
#include <vector>

#include "lib/http/errors.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "modules/fernihttp/idle_timeouts.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {

namespace http = lib::http;
using lib::async::Task;

namespace {

// Counts the bytes read from a request body, for the access log.
class LengthReader final : public http::Body {
 public:
  explicit LengthReader(http::BodyPtr source) : source_(std::move(source)) {}
  Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    lib::Result<size_t> n = co_await source_->Read(buf);
    if (n.ok()) length += int64_t(*n);
    co_return n;
  }
  lib::Error Close() override { return source_->Close(); }
  int64_t length = 0;

 private:
  http::BodyPtr source_;
};

lib::Duration sinceStart(lib::async::Clock::time_point start) {
  return lib::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(lib::async::Clock::now() - start).count());
}

}  // namespace

// What a request's service keeps from its first step to its last: the
// request's state, and the writers and readers wrapped around the road's.
struct ServeScope {
  std::optional<RequestStateHandle> st;
  lib::async::Clock::time_point start;
  http::ResponseWriter* writer = nullptr;  // what the routes write to
  // The reader replaces the body, which a handler may keep beyond the
  // request, so it is shared; the writers live here.
  std::shared_ptr<IdleTimeoutReader> idle_reader;
  std::optional<ReadDeadlineWriter> read_deadline_writer;
  std::optional<IdleTimeoutWriter> idle_writer;
  IdleTimeouts idle_timeouts;
  // Access logging watches the response through a recorder.
  bool access_logged = false;
  std::optional<ResponseRecorder> recorder;
  std::shared_ptr<LengthReader> length_reader;
};

namespace {

// Scopes are reused by the thread's next requests.
struct ScopePool {
  std::vector<std::unique_ptr<ServeScope>> free;
  ~ScopePool();
};
// Trivially destroyed, so still readable when a request ends after the
// pool at thread exit.
thread_local bool t_pool_gone = false;
thread_local ScopePool t_pool;
ScopePool::~ScopePool() { t_pool_gone = true; }
constexpr std::size_t kKeptScopes = 256;

ServeScope& acquireScope() {
  if (t_pool_gone || t_pool.free.empty()) return *new ServeScope;
  ServeScope* s = t_pool.free.back().release();
  t_pool.free.pop_back();
  return *s;
}

// The end of the service, on every way out (after the access log): the
// idle writer and reader are told, then everything goes, the state last.
void releaseScope(ServeScope& s) {
  s.recorder.reset();
  s.length_reader.reset();
  if (s.idle_timeouts.writer) s.idle_timeouts.writer->HandlerDone();
  if (s.idle_timeouts.reader) s.idle_timeouts.reader->HandlerDone();
  s.idle_timeouts = {};
  s.idle_writer.reset();
  s.read_deadline_writer.reset();
  s.idle_reader.reset();
  s.writer = nullptr;
  s.access_logged = false;
  s.st.reset();
  if (t_pool_gone || t_pool.free.size() >= kKeptScopes) {
    delete &s;
    return;
  }
  t_pool.free.emplace_back(&s);
}

// Releases the scope when it goes out of scope itself.
struct ScopeRelease {
  ServeScope* s;
  ~ScopeRelease() {
    if (s) releaseScope(*s);
  }
};

ServeScope& scopeOf(const http::Request& r) { return *StateOf(r)->serve_scope; }

}  // namespace

Task<lib::Error> Server::Begin(http::ResponseWriter& w0, http::Request& r) {
  ServeScope& s = acquireScope();
  ScopeRelease undo{&s};  // (only if what follows throws)
  s.start = lib::async::Clock::now();
  RequestState& st = *s.st.emplace(r).get();
  st.server = this;
  st.start_mono = s.start;
  st.serve_scope = &s;
  http::ResponseWriter* w = &w0;

  if (enable_full_duplex && r.IsH1()) {
    if (lib::Error err = http::ResponseController(w0).EnableFullDuplex())
      logger_.Warn("failed to enable full duplex", lib::log::Err(err));
  }
  // Idle deadlines: pushed forward as the body is read and the response is
  // written.
  if (read_idle_timeout.Nanoseconds() > 0 && r.body && r.body != http::NoBody()) {
    const IdleTime hard = read_timeout.Nanoseconds() > 0 ? s.start + read_timeout.ToChrono() : IdleTime{};
    s.idle_reader = std::make_shared<IdleTimeoutReader>(
        r.body, w0, IdleDeadline{s.start, read_idle_timeout, read_min_rate, hard}, &logger_,
        /*drain_deadline=*/r.IsH1() && r.content_length != 0, /*clear_between_reads=*/r.proto_major == 2);
    r.body = s.idle_reader;
    w = &s.read_deadline_writer.emplace(*w, *s.idle_reader);
  }
  if (write_idle_timeout.Nanoseconds() > 0) {
    const IdleTime hard = write_timeout.Nanoseconds() > 0 ? s.start + write_timeout.ToChrono() : IdleTime{};
    w = &s.idle_writer.emplace(*w, w0, IdleDeadline{s.start, write_idle_timeout, write_min_rate, hard},
                               max_write_chunk, &logger_, /*clear_between_writes=*/r.proto_major == 2);
  }
  st.idle_timeouts = IdleTimeouts{s.idle_reader.get(), s.idle_writer ? &*s.idle_writer : nullptr};
  s.idle_timeouts = st.idle_timeouts;
  w->Header().SetChecked("Server", "Ferni");
  if (r.proto_major < 3)
    if (const std::string_view alt = http3AltSvc(); !alt.empty()) w->Header().AppendChecked("Alt-Svc", alt);

  s.access_logged = shouldLogRequest(r);
  if (s.access_logged) {
    s.recorder.emplace(*w, nullptr, nullptr);
    w = &*s.recorder;
    if (r.body && r.body != http::NoBody()) {
      s.length_reader = std::make_shared<LengthReader>(r.body);
      r.body = s.length_reader;
      s.recorder->setReadSize(&s.length_reader->length);
    }
  }
  st.writer = w;
  s.writer = w;
  Task<lib::Error> routes = serveHTTP(*w, r);
  undo.s = nullptr;
  return routes;
}

void Server::logServed(ServeScope& s, http::Request& r, lib::Duration duration, lib::Error write_error) {
  if (!s.access_logged) return;
  RequestState& st = *s.st->get();
  AccessLogInput in;
  in.logger = &access_logger_;
  in.config = &*logs;
  in.request = &r;
  in.recorder = &*s.recorder;
  in.duration = duration;
  // The response placeholders matter only to a replacer something made.
  in.replacer = st.HasReplacer() ? &st.replacer() : nullptr;
  in.bytes_read = s.length_reader ? s.length_reader->length : -1;
  in.should_log_credentials = logs->should_log_credentials;
  in.write_error = std::move(write_error);
  logRequest(in);
}

std::optional<Task<void>> Server::Finish(http::Request& r, lib::Error err) {
  ServeScope& s = scopeOf(r);
  ScopeRelease release{&s};
  // The clock is read again only when something reports the duration.
  if (!err && !s.access_logged) return std::nullopt;
  const lib::Duration duration = sinceStart(s.start);
  if (err || (s.access_logged && write_timeout.Nanoseconds() > 0 && r.IsH1() && duration >= write_timeout)) {
    Task<void> rest = finishSlowly(s, r, std::move(err), duration);
    release.s = nullptr;  // (the rest's, once awaited)
    return rest;
  }
  logServed(s, r, duration, {});
  return std::nullopt;
}

Task<void> Server::finishSlowly(ServeScope& s, http::Request& r, lib::Error err, lib::Duration duration) {
  ScopeRelease release{&s};
  if (err) co_await handleChainError(*s.writer, r, *s.st->get(), std::move(err), duration);
  lib::Error write_error;
  if (s.access_logged && write_timeout.Nanoseconds() > 0 && r.IsH1() && duration >= write_timeout) {
    lib::Error ferr = co_await s.recorder->Flush();
    if (ferr && !lib::Is(ferr, http::ErrHijacked()) && !lib::Is(ferr, http::ErrNotSupported())) write_error = ferr;
  }
  logServed(s, r, duration, std::move(write_error));
}

void Server::Abandon(http::Request& r) noexcept {
  ServeScope& s = scopeOf(r);
  ScopeRelease release{&s};
  try {
    logServed(s, r, sinceStart(s.start), {});
  } catch (...) {
    // (The routes' own exception is the one reported.)
  }
}

Task<void> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  Task<lib::Error> routes = Begin(w, r);
  lib::Error err;
  try {
    err = co_await std::move(routes);
  } catch (...) {
    Abandon(r);
    throw;
  }
  if (std::optional<Task<void>> more = Finish(r, std::move(err))) co_await std::move(*more);
}

}  // namespace ferni::fernihttp
