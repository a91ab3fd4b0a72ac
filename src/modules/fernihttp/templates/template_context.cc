/*
 * Gives a running template its data and a thread to run on. A context bundles the request, the
 * live response header, a file tree and the handler's settings; templates reach these by name
 * through Member, which checks arguments and then answers from the C++ accessors. RunTemplateWork
 * moves a blocking execution from the caller's event loop to a pool of worker threads and posts
 * the completion back to that loop. The pool's queue, idle list and running count share one mutex.
 */
#include "modules/fernihttp/templates/template_context.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/async/asio.h"
#include "lib/async/runtime.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/fs/os_fs.h"
#include "lib/net/host_port.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/templates/request_object.h"

namespace ferni::fernihttp::templates {

namespace tmpl = lib::tmpl;
namespace asio = boost::asio;
using MemberResult = std::optional<lib::Result<tmpl::Value>>;

struct TemplateContext::LoopRef {
  asio::any_io_executor executor;
};

// ---- WrappedHeader ----

MemberResult WrappedHeader::Member(std::string_view name, tmpl::Args args) const {
  // The header is touched after all checks have passed, so a rejected call leaves the response
  // unchanged.
  if (name == "Add" || name == "Set") {
    lib::Result<std::string> key = stringArg(name, args, 0);
    if (!key) return lib::Result<tmpl::Value>(key.error());
    lib::Result<std::string> value = stringArg(name, args, 1);
    if (!value) return lib::Result<tmpl::Value>(value.error());
    if (lib::Error err = wantArgs(name, args, 2)) return lib::Result<tmpl::Value>(err);
    if (name == "Add") header_->Add(*key, *value);
    else header_->Set(*key, *value);
    return lib::Result<tmpl::Value>(tmpl::Value(""));
  }
  if (name == "Del") {
    lib::Result<std::string> key = stringArg(name, args, 0);
    if (!key) return lib::Result<tmpl::Value>(key.error());
    if (lib::Error err = wantArgs(name, args, 1)) return lib::Result<tmpl::Value>(err);
    header_->Del(*key);
    return lib::Result<tmpl::Value>(tmpl::Value(""));
  }
  // Reading goes through the plain header view.
  tmpl::Value view = HeaderValue(header_);
  // Names other than Add, Set and Del are decided by the view, unknown ones included.
  return view.object().Member(name, args);
}

// ---- the template file tree ----

namespace {

class TemplateDirFS final : public lib::fs::FS {
 public:
  explicit TemplateDirFS(std::string root) : root_(std::move(root)) {}
  lib::Result<std::unique_ptr<lib::fs::File>> Open(std::string_view name) const override {
    // The operating system ends a path at its first NUL, so a name containing one could open a
    // different file than the one it spells.
    if (name.find('\0') != std::string_view::npos) return lib::fs::PathError("open", name, lib::fs::ErrInvalid());
    // Rooted first: ".." can never climb above "/", so never above root_.
    const std::string cleaned = lib::CleanPath("/" + std::string(name));
    // With root_ "/srv", the name "../a/./b.html" is cleaned to "/a/b.html" and opens
    // "/srv/a/b.html". A name that cleans to "/" opens the root itself, without a trailing slash.
    std::string full = root_.empty() ? "." : root_;
    if (cleaned != "/") full += cleaned;
    return os_.Open(full);
  }

 private:
  std::string root_;
  lib::fs::OsFS os_;
};

// Lets a template tell a context with a file tree from one without, where Root is a null value.
// Member lookups find nothing, so a template cannot open files through it.
class FSObject final : public tmpl::Object {
 public:
  std::string_view TypeName() const override { return "http.FileSystem"; }
  MemberResult Member(std::string_view, tmpl::Args) const override { return std::nullopt; }
};

// Threads for template executions. A client request's execution may wait
// for sub-requests whose own executions need threads too, so those nested
// ones start a thread whenever none is idle; client executions are capped,
// which caps the threads (a page nests a bounded number of levels deep).
class TemplateWorkers {
 public:
  // A client job over the cap is queued as it came, without a thread; topLevel wraps it once a
  // slot is handed to it. Nested jobs touch neither the count nor the queue.
  void Submit(std::function<void()> job, bool nested) {
    std::unique_lock lock(mu_);
    if (!nested) {
      if (top_running_ >= maxTop()) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++top_running_;
      job = topLevel(std::move(job));
    }
    dispatch(lock, std::move(job));
  }

 private:
  // Lives on the stack of its worker's run and is listed in idle_ only while that worker is
  // parked. Having its own condition variable lets dispatch wake exactly the worker it filled.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> job;
  };

  static size_t maxTop() {
    // hardware_concurrency may return 0, hence the inner max. With 2 hardware threads the cap is
    // max(16, 8) = 16, with 8 it is 32.
    static const size_t n = std::max<size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency()));
    return n;
  }

  // Runs a client execution, then hands its slot to the next waiting one.
  std::function<void()> topLevel(std::function<void()> job) {
    // The job runs without mu_ held. A slot that is handed on stays counted: with 16 running and 3
    // waiting, a finishing job leaves top_running_ at 16 and the queue at 2.
    return [this, job = std::move(job)] {
      job();
      std::unique_lock lock(mu_);
      if (waiting_.empty()) {
        --top_running_;
        return;
      }
      std::function<void()> next = topLevel(std::move(waiting_.front()));
      waiting_.pop_front();
      // The finishing worker is still inside its job and not yet in idle_, so the next one goes to
      // another thread.
      dispatch(lock, std::move(next));
    };
  }

  // Needs mu_ held through lock. When it starts a thread it releases the lock first, so callers
  // must not touch the pool's state afterwards.
  void dispatch(std::unique_lock<std::mutex>& lock, std::function<void()> job) {
    if (!idle_.empty()) {
      // The worker parked last is taken first, which lets surplus ones at the front reach their
      // timeout. Removing the entry under the lock keeps a second job from overwriting this one.
      Idle* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->cv.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, job = std::move(job)]() mutable { run(std::move(job)); }).detach();
  }

  void run(std::function<void()> job) {
    Idle self;
    for (;;) {
      job();
      // Frees whatever the job captured before parking, instead of holding it for up to 30
      // seconds.
      job = nullptr;
      std::unique_lock lock(mu_);
      idle_.push_back(&self);
      // The predicate is checked under the lock even on timeout, so a job handed over at the last
      // moment is still run. On false the entry is still listed and must be erased before self
      // leaves the stack, or dispatch would write into a dead frame.
      if (!self.cv.wait_for(lock, std::chrono::seconds(30), [&] { return bool(self.job); })) {
        std::erase(idle_, &self);
        return;
      }
      job = std::move(self.job);
      // A moved-from std::function may still test as filled, which would end the next wait at
      // once.
      self.job = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Idle*> idle_;
  std::deque<std::function<void()>> waiting_;
  size_t top_running_ = 0;
};

TemplateWorkers& workers() {
  static auto* w = new TemplateWorkers;  // outlives detached threads at exit
  return *w;
}

}  // namespace

std::shared_ptr<const lib::fs::FS> NewTemplateFS(std::string root) {
  return std::make_shared<TemplateDirFS>(std::move(root));
}

const lib::async::Key<bool> kVirtualRequestKey("templates.virtual_request");

// Built on Background, so it carries nothing of the page's own request, its cancellation included.
lib::async::Ctx VirtualRequestContext() { return lib::async::WithValue(lib::async::Background(), kVirtualRequestKey, true); }

// Presence of the key decides; the stored bool is not read.
bool IsVirtualRequest(const lib::http::Request& r) { return r.Context().Value(kVirtualRequestKey) != nullptr; }

// fn and result live in this coroutine's frame and the worker uses them by reference. That holds
// because the frame stays suspended until the completion is posted, after result is written.
lib::async::Task<lib::Error> RunTemplateWork(std::function<lib::Error()> fn, bool nested) {
  lib::Error result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        // Tracked work keeps the loop from running out of work and stopping while the job is on
        // another thread.
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // std::function needs a copyable callable, but the completion handler can only be moved,
        // so it is shared.
        auto h = std::make_shared<asio::any_completion_handler<void()>>(std::move(handler));
        workers().Submit([&result, &fn, ex, h] {
          // An exception escaping a thread's function would end the process, so standard ones
          // become the returned error.
          try {
            result = fn();
          } catch (const std::exception& e) {
            result = lib::Errorf("template execution: %s", e.what());
          }
          // Posting resumes the coroutine on its own executor and not on the worker thread.
          asio::post(ex, [h] {
            asio::any_completion_handler<void()> done(std::move(*h));
            std::move(done)();
          });
        }, nested);
      },
      asio::use_awaitable);
  co_return result;
}

// ---- TemplateContext ----

TemplateContext::TemplateContext(Private, TemplateContextOptions options)
    : root_(std::move(options.root)),
      req_(options.req),
      resp_header_(options.resp_header),
      config_(options.config) {}

// Without a loop on the calling thread loop_ stays null, and contextExecutor then returns nothing.
std::shared_ptr<TemplateContext> TemplateContext::New(TemplateContextOptions options) {
  auto ctx = std::make_shared<TemplateContext>(Private{}, std::move(options));
  if (lib::async::Loop* loop = lib::async::Loop::Current())
    ctx->loop_ = std::make_shared<LoopRef>(LoopRef{loop->Executor()});
  return ctx;
}

std::shared_ptr<TemplateContext> TemplateContext::Clone() const {
  auto copy = std::make_shared<TemplateContext>(*this);
  // A copy's template is its own: copies bound into a template's functions
  // must not hold that template.
  copy->tpl_ = nullptr;
  return copy;
}

const std::vector<tmpl::FuncMap>& TemplateContext::CustomFuncs() const {
  // Static, because a reference to it is returned when there is no configuration.
  static const std::vector<tmpl::FuncMap> kNone;
  return config_ ? config_->custom_funcs : kNone;
}

// Only the four fields below are rolled back; the rest, such as the header, is copied from the
// request as it is now.
lib::http::Request TemplateContext::OriginalReq() const {
  RequestState* st = StateOf(*req_);
  if (!st) return lib::http::Request();
  if (!st->original_saved) return *req_;  // nothing changed it
  lib::http::Request copy = *req_;
  copy.method = st->original.method;
  copy.remote_addr = st->original.remote_addr;
  copy.request_uri = st->original.request_uri;
  copy.url = st->original.url;
  return copy;
}

std::string TemplateContext::Cookie(std::string_view name) const {
  // The pairs belong to a temporary that lasts for the loop, so the value can be moved out. For
  // "a=1; a=2" the name "a" gives "1".
  for (auto& [n, v] : requestCookies(req_->header)) {
    if (n == name) return std::move(v);
  }
  return "";
}

namespace {
std::string hostOrWhole(std::string_view addr) {
  lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(addr);
  if (!hp) return std::string(addr);
  return std::move(hp->host);
}
}  // namespace

std::string TemplateContext::RemoteIP() const { return hostOrWhole(req_->remote_addr); }

std::string TemplateContext::ClientIP() const {
  const PlaceholderValue* v = GetVar(*req_, "client_ip");
  return hostOrWhole(v ? v->String() : std::string());
}

// A host with a colon has to split, and a failure is returned to the caller, where hostOrWhole
// would give back the whole text.
lib::Result<std::string> TemplateContext::Host() const {
  if (req_->host.find(':') == std::string::npos) return req_->host;
  lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(req_->host);
  if (!hp) return hp.error();
  return std::move(hp->host);
}

// An empty optional means the name is unknown, while an error inside it means a known member
// failed.
MemberResult TemplateContext::Member(std::string_view name, tmpl::Args args) const {
  auto ok = [](tmpl::Value v) { return MemberResult(lib::Result<tmpl::Value>(std::move(v))); };
  auto noArgs = [&]() -> lib::Error {
    if (args.empty()) return {};
    return lib::Errorf("%s takes no arguments", name);
  };
  // A new member without arguments has to be listed here as well as below, or arguments given to
  // it would be silently ignored.
  if (name == "Root" || name == "Req" || name == "Args" || name == "RespHeader" || name == "CustomFuncs" ||
      name == "OriginalReq" || name == "RemoteIP" || name == "ClientIP" || name == "Host") {
    if (lib::Error err = noArgs()) return lib::Result<tmpl::Value>(err);
  }
  if (name == "Root") return ok(root_ ? tmpl::Value(std::make_shared<const FSObject>()) : tmpl::Value());
  if (name == "Req") return ok(RequestValue(req_));
  if (name == "Args") return ok(args_);
  if (name == "RespHeader") return ok(tmpl::Value(std::make_shared<const WrappedHeader>(resp_header_)));
  if (name == "CustomFuncs") {
    tmpl::List maps;
    for (const tmpl::FuncMap& m : CustomFuncs()) {
      tmpl::Map entry;
      for (const auto& [fn_name, fn] : m) entry.emplace(fn_name, tmpl::Value(fn));
      maps.emplace_back(std::move(entry));
    }
    return ok(std::move(maps));
  }
  // OriginalReq returns a temporary, so the value must own its copy; the borrowed form used for
  // Req would dangle.
  if (name == "OriginalReq") return ok(RequestValue(std::make_shared<const lib::http::Request>(OriginalReq())));
  if (name == "RemoteIP") return ok(RemoteIP());
  if (name == "ClientIP") return ok(ClientIP());
  if (name == "Host") {
    lib::Result<std::string> host = Host();
    if (!host) return lib::Result<tmpl::Value>(host.error());
    return ok(std::move(*host));
  }
  if (name == "Cookie") {
    lib::Result<std::string> want = stringArg(name, args, 0);
    if (!want) return lib::Result<tmpl::Value>(want.error());
    if (lib::Error err = wantArgs(name, args, 1)) return lib::Result<tmpl::Value>(err);
    return ok(Cookie(*want));
  }
  if (name == "NewTemplate") {
    // Templates have no use for a template of their own; the entry point
    // is for the server. Calling it from a template would replace the
    // template that is running.
    return lib::Result<tmpl::Value>(lib::Error("NewTemplate cannot be called from a template"));
  }
  return std::nullopt;
}

std::optional<asio::any_io_executor> contextExecutor(const TemplateContext& ctx) {
  if (!ctx.loop()) return std::nullopt;
  return ctx.loop()->executor;
}

}  // namespace ferni::fernihttp::templates
