/*
 * Middleware that swaps or caps the request body before the next handler reads it. A configured
 * text replaces the body first; then a positive max_size wraps whatever body is there in a
 * MaxBytesReader, itself inside an errorWrapper. A declared length over the limit is refused at
 * once. Otherwise the limit is enforced as the next handler reads, so the 413 may come after part
 * of the body was consumed.
 */
#include "modules/fernihttp/requestbody/request_body.h"

#include <algorithm>
#include <cstdint>

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/byte_size.h"
#include "lib/http/status.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::requestbody {
namespace {

// NoBody is recognized by its address, as one shared object; a null pointer counts as no body too.
bool hasBody(const lib::http::Request& r) { return r.body && r.body.get() != lib::http::NoBody().get(); }

// A body over a text whose closing does nothing.
class TextBody final : public lib::http::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    if (pos_ >= text_.size()) co_return lib::ErrEOF();
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

FERNI_REGISTER_MODULE(RequestBody);
FERNI_REGISTER_HANDLER_DIRECTIVE("request_body", RequestBody);

lib::Error MaxBytesError::AsError() const {
  return lib::Error::WithPayload("http: request body too large", *this);
}

lib::async::Task<lib::Result<size_t>> MaxBytesReader::Read(std::span<char> buf) {
  // The first error, the end of the body included, is kept and repeated; the inner body is not
  // read again.
  if (err_) co_return err_;
  if (buf.empty()) co_return size_t{0};
  // One byte more than is left tells a body that ends at the limit from one
  // that goes past it.
  const int64_t probe = left_ < INT64_MAX ? left_ + 1 : left_;
  // With a limit of 10 and 11 bytes waiting, want is 11 for a large buffer: 10 bytes are handed
  // out, left_ falls to 0 and err_ is set. With exactly 10 waiting, the next call probes for 1
  // byte and meets the end of the body.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), probe));
  lib::Result<size_t> n = co_await body_->Read(buf.first(want));
  if (!n) {
    err_ = n.error();
    co_return n.error();
  }
  if (static_cast<int64_t>(*n) <= left_) {
    left_ -= static_cast<int64_t>(*n);
    co_return *n;
  }
  const size_t kept = static_cast<size_t>(left_);
  left_ = 0;
  MaxBytesError e;
  e.limit = limit_;
  err_ = e.AsError();
  // The bytes within the limit come first; the next read reports the error.
  if (kept > 0) co_return kept;
  co_return err_;
}

lib::async::Task<lib::Result<size_t>> errorWrapper::Read(std::span<char> buf) {
  lib::Result<size_t> n = co_await body_->Read(buf);
  // Only a MaxBytesError is changed; the end of the body and other errors pass as they are.
  if (!n && lib::As<MaxBytesError>(n.error())) co_return fernihttp::Error(lib::http::kStatusRequestEntityTooLarge, n.error());
  co_return n;
}

ModuleInfo RequestBody::FerniModule() const { return MakeModuleInfo<RequestBody>("http.handlers.request_body"); }

lib::async::Task<lib::Error> RequestBody::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                    Handler& next) {
  if (!set.empty()) {
    if (r.body) {
      if (lib::Error err = r.body->Close()) co_return err;
    }
    const Replacer* repl = GetReplacer(r);
    std::string text = repl ? repl->ReplaceKnown(set, "") : set;
    // The new length makes the check below measure the replacement text, not the body the client
    // sent.
    r.content_length = static_cast<int64_t>(text.size());
    r.body = std::make_shared<TextBody>(std::move(text));
  }
  if (hasBody(r) && max_size > 0) {
    r.body = std::make_shared<errorWrapper>(std::make_shared<MaxBytesReader>(r.body, max_size));
    // An unknown length, given as -1, passes here and is left to the reader.
    if (r.content_length > max_size) {
      MaxBytesError e;
      e.limit = max_size;
      co_return fernihttp::Error(lib::http::kStatusRequestEntityTooLarge, e.AsError());
    }
  }
  co_return co_await next.ServeHTTP(w, r);
}

lib::Error RequestBody::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  while (d.NextBlock(0)) {
    const std::string sub = d.Val();
    if (sub == "max_size") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1) return d.ArgErr();
      lib::Result<uint64_t> size = lib::ParseByteSize(args[0]);
      if (!size) return d.Errf("parsing max_size: %v", size.error());
      // The clamp comes before the cast: a size above INT64_MAX would turn negative, which
      // ServeHTTP takes as no limit.
      max_size = static_cast<int64_t>(std::min<uint64_t>(*size, INT64_MAX));
    } else if (sub == "set") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1) return d.ArgErr();
      set = args[0];
    } else {
      return d.Errf("unrecognized request_body subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::requestbody
