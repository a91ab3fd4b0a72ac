#include "modules/fernihttp/placeholders_body.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "lib/base/base64.h"
#include "lib/http/body.h"
#include "lib/http/request.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_body_limit.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp {
namespace {

constexpr int64_t kReadChunk = 16384;

// A request body read ahead: the bytes, replayed to readers (closing does
// nothing), or the size-limit failure that kept them from being held.
class PrefetchedBody final : public lib::http::Body {
 public:
  explicit PrefetchedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit PrefetchedBody(lib::Error limit_error)
      : limit_error_(std::move(limit_error)), read_error_(Error(413, limit_error_)) {}

  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    if (read_error_) co_return read_error_;
    if (pos_ >= bytes_.size()) co_return lib::ErrEOF();
    const size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  const std::string& bytes() const { return bytes_; }
  // A RequestBodyLimitError, or empty.
  const lib::Error& limitError() const { return limit_error_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  lib::Error limit_error_;
  lib::Error read_error_;
};

bool hasBody(const lib::http::Request& r) { return r.body && r.body.get() != lib::http::NoBody().get(); }

lib::Error limitError(lib::Error cause) {
  RequestBodyLimitError e;
  e.err = std::move(cause);
  return e.AsError();
}

lib::Error tooLarge() { return lib::Error("http: request body too large"); }

// A size limit that an earlier handler put on the body fails the read with
// a 413 handler error around the limit's own error.
lib::Error limitCause(const lib::Error& read_err) {
  const HandlerError* he = AsHandlerError(read_err);
  if (!he || he->status_code != 413) return {};
  return he->err ? he->err : read_err;
}

}  // namespace

lib::async::Task<lib::Error> PrefetchRequestBody(lib::http::Request& r, int64_t limit) {
  if (!hasBody(r)) co_return lib::Error();
  if (const auto* done = dynamic_cast<const PrefetchedBody*>(r.body.get())) co_return done->limitError();
  limit = std::max<int64_t>(limit, 0);

  const lib::http::BodyPtr source = r.body;
  std::string bytes;
  lib::Error limit_err;
  if (r.content_length > limit) {
    limit_err = limitError(tooLarge());
  } else {
    if (r.content_length > 0) bytes.reserve(static_cast<size_t>(r.content_length) + 1);
    for (;;) {
      // One byte past the limit tells an over-long body from one that fits.
      int64_t chunk = std::min(kReadChunk, limit + 1 - static_cast<int64_t>(bytes.size()));
      if (r.content_length >= 0)
        chunk = std::clamp<int64_t>(r.content_length + 1 - static_cast<int64_t>(bytes.size()), 1, chunk);
      const size_t old = bytes.size();
      bytes.resize(old + static_cast<size_t>(chunk));
      lib::Result<size_t> n = co_await source->Read(std::span<char>(bytes.data() + old, static_cast<size_t>(chunk)));
      bytes.resize(old + (n.ok() ? *n : 0));
      if (!n.ok()) {
        if (!lib::Is(n.error(), lib::ErrEOF())) {
          if (lib::Error cause = limitCause(n.error())) limit_err = limitError(std::move(cause));
        }
        break;
      }
      if (static_cast<int64_t>(bytes.size()) > limit) {
        limit_err = limitError(tooLarge());
        break;
      }
    }
  }
  (void)source->Close();

  if (limit_err) {
    r.body = std::make_shared<PrefetchedBody>(limit_err);
  } else {
    // A body cut short by a failed read is the bytes that came; its declared
    // length must say so, or a proxy would promise bytes it never sends.
    if (r.content_length >= 0) r.content_length = static_cast<int64_t>(bytes.size());
    r.body = std::make_shared<PrefetchedBody>(std::move(bytes));
  }
  // The placeholders read the request the state points at: when that is
  // another copy sharing the old body, it gets the new one too.
  if (RequestState* st = StateOf(r); st && st->request && st->request != &r && st->request->body == source)
    st->request->body = r.body;
  co_return limit_err;
}

bool MentionsRequestBody(std::string_view text) { return text.find("http.request.body") != std::string_view::npos; }

const lib::Error& ErrRequestBodyNotPrefetched() {
  static const lib::Error err = lib::Error::Lasting("request body placeholder: the body was not read ahead for it");
  return err;
}

PlaceholderValue requestBodyPlaceholder(const lib::http::Request& r, bool as_base64) {
  if (!hasBody(r)) return PlaceholderValue::View("");
  const auto* body = dynamic_cast<const PrefetchedBody*>(r.body.get());
  if (!body) return PlaceholderValue(ErrRequestBodyNotPrefetched());
  if (body->limitError()) return PlaceholderValue(body->limitError());
  if (as_base64) return PlaceholderValue(lib::kBase64Std.Encode(body->bytes()));
  return PlaceholderValue::View(body->bytes());
}

}  // namespace ferni::fernihttp
