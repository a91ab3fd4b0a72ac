/*
 * Asks authentication providers in turn and hands the request to the next handler at the first
 * that accepts it. With two or more providers each writes into its own buffer, so that a refusal
 * does not reach the client while others are still to be asked; a single provider writes straight
 * to the client. If none accepts, a buffered redirect is replayed, or else the headers of the
 * first provider that wrote something are kept and a 401 error is returned.
 */
#include <algorithm>

#include "ferni/context.h"
#include "lib/http/errors.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "modules/fernihttp/ferniauth/ferniauth.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp::ferniauth {
namespace {

using lib::async::Task;

// What one provider wrote when several are asked: kept so that the answer of
// one of them can be replayed after all have been asked.
class BufferedResponseWriter final : public ResponseWriterWrapper,
                                     public lib::http::Flusher,
                                     public lib::http::Hijacker {
 public:
  // 1 MiB for each provider's body; headers are not counted.
  static constexpr size_t kMaxBuffer = 1 << 20;

  using ResponseWriterWrapper::ResponseWriterWrapper;

  lib::http::Header& Header() override { return header_; }
  Task<lib::Error> WriteHeader(int status_code) override {
    // The first status wins, and nothing is sent to the wrapped writer.
    if (status_ == 0) status_ = status_code;
    co_return lib::Error{};
  }
  Task<lib::Error> Write(std::span<const char> data) override {
    if (status_ == 0) status_ = 200;
    // Beyond the limit the rest is dropped silently.
    const size_t room = kMaxBuffer - std::min(kMaxBuffer, body_.size());
    // With 1048000 bytes held, room is 576, so a write of 1000 keeps its first 576 bytes and still
    // reports success.
    body_.append(data.data(), std::min(room, data.size()));
    co_return lib::Error{};
  }
  Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override {
    if (status_ == 0) status_ = 200;
    int64_t total = 0;
    char buf[16384];
    while (true) {
      lib::Result<size_t> n = co_await src.Read(buf);
      if (!n) {
        // End of input is the normal way out; any other read error is passed to the caller.
        if (lib::Is(n.error(), lib::ErrEOF())) co_return total;
        co_return n.error();
      }
      const size_t room = kMaxBuffer - std::min(kMaxBuffer, body_.size());
      body_.append(buf, std::min(room, *n));
      // Counts what was read, not what was kept: the source is drained to its end even when the
      // buffer is full.
      total += static_cast<int64_t>(*n);
    }
  }
  Task<lib::Error> Flush() override { co_return lib::Error{}; }
  Task<lib::Result<lib::http::Hijacked>> Hijack() override {
    // Goes past the buffer to the real connection, if the wrapped writer can give it up.
    if (auto* h = lib::http::FindCapability<lib::http::Hijacker>(*w_)) co_return co_await h->Hijack();
    co_return lib::http::ErrNotSupported();
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const lib::http::Header& header() const { return header_; }
  // Headers alone count, as when a provider sets just a challenge header and leaves the status to
  // the 401 at the end.
  bool wroteAnything() const { return status_ != 0 || !body_.empty() || !header_.Empty(); }

 private:
  lib::http::Header header_;
  int status_ = 0;
  std::string body_;
};

// Copies every field of from into to, replacing fields of the same name.
void copyHeader(const lib::http::Header& from, lib::http::Header& to) {
  for (std::string_view name : from.Keys()) {
    // All values of a name are gathered first, because setting them one at a time would leave only
    // the last.
    std::vector<std::string> values;
    for (std::string_view v : from.Values(name)) values.emplace_back(v);
    to.SetValues(name, values);
  }
}

}  // namespace

FERNI_REGISTER_MODULE(Authentication);

ModuleInfo Authentication::FerniModule() const {
  return MakeModuleInfo<Authentication>("http.handlers.authentication");
}

lib::Error Authentication::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  Result<LoadedModules> loaded = ctx.LoadModule(*this, &Authentication::providers_raw);
  if (!loaded) return lib::Errorf("loading authentication providers: %v", loaded.error());
  for (auto& [name, module] : loaded->map) {
    auto* auth = dynamic_cast<Authenticator*>(module.get());
    if (!auth) return lib::Errorf("loading authentication providers: %s is not an authentication provider", name);
    // auth is a plain pointer into the module, so the module is kept beside it. The order of this
    // list is the order in which providers are asked.
    providers_.push_back(Provider{name, module, auth});
  }
  return {};
}

Task<lib::Error> Authentication::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) {
  Replacer* repl = GetReplacer(r);
  const bool buffered = providers_.size() >= 2;
  std::vector<std::unique_ptr<BufferedResponseWriter>> kept;
  std::unique_ptr<BufferedResponseWriter> winner_writer;
  std::optional<User> candidate;
  std::optional<User> user;

  for (const Provider& p : providers_) {
    std::unique_ptr<BufferedResponseWriter> bw;
    if (buffered) bw = std::make_unique<BufferedResponseWriter>(w);
    AuthResult res = co_await p.auth->Authenticate(bw ? static_cast<lib::http::ResponseWriter&>(*bw) : w, r);
    if (res.err) {
      logger_.Error("auth provider returned error", lib::log::String("provider", p.name), lib::log::Err(res.err));
      if (repl) repl->Set("http.auth." + p.name + ".error", PlaceholderValue(res.err.message()));
      // The failed provider's buffer is dropped here, so it can never be chosen as the answer
      // below.
      continue;
    }
    if (res.authenticated) {
      user = std::move(res.user);
      // Later providers are not asked. Of the winner's buffer only the headers are used, as the
      // next handler produces the status and body.
      winner_writer = std::move(bw);
      break;
    }
    if (bw) kept.push_back(std::move(bw));
    // A refused user that still has an ID or metadata is remembered; a later one overwrites it, so
    // the last counts.
    if (!res.user.ID.empty() || !res.user.Metadata.empty()) candidate = std::move(res.user);
  }

  if (user) {
    // Copied before the next handler runs, since that handler may send the headers.
    if (winner_writer) copyHeader(winner_writer->header(), w.Header());
    if (repl) setAuthUserPlaceholders(*repl, "http.auth.user", user->ID, user->Metadata);
    co_return co_await next.ServeHTTP(w, r);
  }

  if (candidate && repl) setAuthUserPlaceholders(*repl, "http.auth.candidate", candidate->ID, candidate->Metadata);
  if (buffered) {
    BufferedResponseWriter* chosen = nullptr;
    // Redirects are sought first across all buffers: with statuses 401 and 302 the second is
    // chosen although the first was asked earlier.
    for (const auto& bw : kept) {
      if (bw->status() >= 300 && bw->status() <= 399) {
        chosen = bw.get();
        break;
      }
    }
    if (!chosen) {
      for (const auto& bw : kept) {
        if (bw->wroteAnything()) {
          chosen = bw.get();
          break;
        }
      }
    }
    if (chosen) {
      // For an answer that is not a redirect this is all that survives; its status and body give
      // way to the 401 error.
      copyHeader(chosen->header(), w.Header());
      if (chosen->status() >= 300 && chosen->status() <= 399) {
        // The provider's redirect is the answer.
        if (lib::Error err = co_await w.WriteHeader(chosen->status())) co_return err;
        if (!chosen->body().empty()) co_return co_await w.Write(chosen->body());
        co_return lib::Error{};
      }
    }
  }
  // Also reached when no providers are configured, so every request is then refused.
  co_return fernihttp::Error(401, lib::Error("not authenticated"));
}

void setAuthUserPlaceholders(Replacer& repl, std::string_view prefix, const std::string& id,
                             const std::map<std::string, std::string>& metadata) {
  repl.Set(std::string(prefix) + ".id", PlaceholderValue(id));
  // A metadata key "role" under "http.auth.user" becomes "http.auth.user.role".
  for (const auto& [k, v] : metadata) repl.Set(std::string(prefix) + "." + k, PlaceholderValue(v));
}

}  // namespace ferni::fernihttp::ferniauth
