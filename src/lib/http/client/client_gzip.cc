/*
 * Turns a gzip-compressed response body into a plain one while it is being read.
 * DecodeGzipResponse adjusts the response's header and wraps its body; the wrapper pulls
 * compressed chunks from the source on demand and inflates them straight into the reader's buffer.
 * The decoder is set up by the first read with room in its buffer, and a decoding or source error,
 * once met, is given again by later reads.
 */
#include "lib/http/client/client_gzip.h"

#include <zlib.h>

#include <memory>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/status.h"

namespace ferni::lib::http {

namespace {

constexpr std::size_t kInputChunk = 16 * 1024;

class GzipBody final : public Body {
 public:
  explicit GzipBody(BodyPtr src) : src_(std::move(src)) {}
  ~GzipBody() override {
    if (started_) inflateEnd(&zs_);
  }

  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (closed_) co_return Error("http: read on closed response body");
    if (err_) co_return err_;
    if (buf.empty()) co_return std::size_t{0};
    if (!started_) {
      zs_ = z_stream{};
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
      // own format.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) co_return fail(Error("gzip: cannot initialise decoder"));
      started_ = true;
      in_ = std::make_unique<char[]>(kInputChunk);
    }
    for (;;) {
      if (zs_.avail_in == 0 && !src_eof_) {
        Result<std::size_t> n = co_await src_->Read(std::span<char>(in_.get(), kInputChunk));
        if (!n.ok()) {
          if (!Is(n.error(), ErrEOF())) co_return fail(n.error());
          src_eof_ = true;
        } else {
          zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
          zs_.avail_in = static_cast<uInt>(*n);
        }
      }
      // The end of the source is a proper end only after a complete member; inside one, or before
      // the first, the stream was cut short.
      if (zs_.avail_in == 0 && src_eof_) {
        if (member_ended_ && any_member_) co_return ErrEOF();
        co_return fail(ErrUnexpectedEOF());
      }
      if (member_ended_) {
        // Another gzip member follows.
        inflateReset(&zs_);
        member_ended_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
      const int r = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = std::min<std::size_t>(buf.size(), 1u << 30) - zs_.avail_out;
      if (r == Z_STREAM_END) {
        member_ended_ = true;
        any_member_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        co_return fail(Errorf("gzip: %s", zs_.msg ? std::string(zs_.msg) : std::string("invalid compressed data")));
      }
      // Input may give no output yet, as when only the gzip header was there; the loop then goes
      // on instead of returning zero bytes.
      if (produced > 0) co_return produced;
    }
  }

  Error Close() override {
    closed_ = true;
    return src_->Close();
  }

 private:
  Error fail(Error err) {
    err_ = std::move(err);
    return err_;
  }

  BodyPtr src_;
  z_stream zs_{};
  std::unique_ptr<char[]> in_;
  bool started_ = false;
  bool src_eof_ = false;
  bool member_ended_ = false;
  bool any_member_ = false;
  bool closed_ = false;
  Error err_;
};

}  // namespace

BodyPtr GzipDecodingBody(BodyPtr compressed) { return std::make_shared<GzipBody>(std::move(compressed)); }

void DecodeGzipResponse(Response& resp) {
  if (!EqualFold(TrimSpace(resp.header.Get("Content-Encoding")), "gzip")) return;
  // With no body there is nothing to inflate, so the header stays as it was received.
  if (resp.body.get() == NoBody().get() || !StatusAllowsBody(resp.status_code) || resp.content_length == 0) return;
  resp.header.Del("Content-Encoding");
  resp.header.Del("Content-Length");
  resp.content_length = -1;
  resp.uncompressed = true;
  resp.body = GzipDecodingBody(std::move(resp.body));
}

}  // namespace ferni::lib::http
