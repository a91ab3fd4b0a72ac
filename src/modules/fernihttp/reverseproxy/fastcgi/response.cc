// The response side of the client: the CGI header block at the start of the
// response data, and the bodies that stream what follows it.
#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/http/h1/h1_parser.h"
#include "modules/fernihttp/reverseproxy/fastcgi/client.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

namespace {

// Bytes asked for in one read when the data goes through a stack buffer: the header block, the raw
// chunked stream and the surplus all use it.
constexpr std::size_t kReadChunk = 4096;
// Bytes beyond a declared Content-Length thrown away at most.
constexpr std::size_t kMaxSurplus = 65536;

// A body of declared length; bytes beyond it are read off and dropped
// (within bounds) so the response ends cleanly.
class declaredBody final : public lib::http::Reader {
 public:
  // Holds the client by reference only. The clientCloser that owns this reader keeps the client
  // alive, and its member order destroys the reader first.
  declaredBody(client& c, int64_t length) : c_(c), declared_(length), remaining_(length) {}

  // The first failure or the end is kept in err_ and given again on later calls, so the surplus is
  // looked for once. With a length of 5 and a buffer of 4, reads may give 4, then 1, and the third
  // call goes to discardSurplus for the end.
  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override {
    if (err_) co_return err_;
    if (remaining_ > 0) {
      lib::Result<std::size_t> n = co_await c_.reader().Read(buf.first(want(buf)));
      co_return counted(std::move(n));
    }
    err_ = co_await discardSurplus();
    co_return err_;
  }

  std::optional<lib::Result<std::size_t>> ReadNow(std::span<char> buf) override {
    if (err_) return err_;
    // Looking for surplus may have to wait, which this call cannot do; an empty optional sends the
    // caller to Read for the end of the body.
    if (remaining_ == 0) return std::nullopt;
    std::optional<lib::Result<std::size_t>> n = c_.reader().ReadNow(buf.first(want(buf)));
    if (!n) return n;
    return counted(std::move(*n));
  }

 private:
  // Capping the read at what is still declared keeps surplus bytes out of the caller's buffer:
  // with 10 bytes left and a buffer of 4096, only 10 are asked for.
  std::size_t want(std::span<char> buf) const {
    return static_cast<std::size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  }

  lib::Result<std::size_t> counted(lib::Result<std::size_t> n) {
    if (n) {
      remaining_ -= static_cast<int64_t>(*n);
      return n;
    }
    // This is reached only while declared bytes are still due, so an end of data here means a
    // truncated body and must not look like a normal end.
    err_ = lib::Is(n.error(), lib::ErrEOF()) ? lib::ErrUnexpectedEOF() : n.error();
    return err_;
  }

  lib::async::Task<lib::Error> discardSurplus() {
    char chunk[kReadChunk];
    // One byte is enough to tell a clean end from surplus. In the usual case this read fails with
    // ErrEOF, which becomes the body's end without a warning or a changed deadline.
    lib::Result<std::size_t> first = co_await c_.reader().Read(std::span<char>(chunk, 1));
    if (!first) co_return first.error();
    // The body is already complete, so draining gets one second at most. A read deadline that was
    // set and falls sooner is kept; the zero time point counts as none set.
    auto deadline = lib::async::Clock::now() + std::chrono::seconds(1);
    const auto set = c_.readDeadline();
    if (set != lib::async::Clock::time_point{} && set < deadline) deadline = set;
    c_.conn().SetReadDeadline(deadline);
    std::size_t surplus = *first;
    // The cap, the end of the data and a failed read all stop the loop and still end in ErrEOF,
    // since the caller has its declared bytes. With full reads the count goes 1, then 61441 after
    // fifteen chunks, and the last read asks for 4095 to land on 65536.
    while (surplus < kMaxSurplus) {
      const std::size_t want = std::min(sizeof chunk, kMaxSurplus - surplus);
      lib::Result<std::size_t> n = co_await c_.reader().Read(std::span<char>(chunk, want));
      if (!n) break;
      surplus += *n;
    }
    c_.logger().Warn("discarding upstream response bytes beyond the declared Content-Length",
                     lib::log::Int("content_length", declared_),
                     lib::log::Int("surplus_bytes", static_cast<int64_t>(surplus)));
    co_return lib::ErrEOF();
  }

  client& c_;
  int64_t declared_;
  int64_t remaining_;
  lib::Error err_;
};

// A body in the chunked transfer coding, decoded.
class chunkedBody final : public lib::http::Reader {
 public:
  explicit chunkedBody(streamReader& src) : src_(src), decoder_(lib::http::H1Limits{}) {}

  // Each pass does one of three things: copy data of the current chunk, let the decoder take
  // framing bytes, or read more raw input when neither can go on. raw_ holds the undecoded input
  // and off_ how much of it is used up.
  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override {
    while (true) {
      if (done_) co_return lib::ErrEOF();
      std::string_view held = std::string_view(raw_).substr(off_);
      if (decoder_.DataRemaining() > 0 && !held.empty()) {
        // The copy stops at the chunk's end so that framing bytes stay for the decoder: with 10
        // bytes held and 6 left in the chunk, 6 are copied and 4 wait for Decode.
        const std::size_t n = std::min({buf.size(), held.size(), static_cast<std::size_t>(decoder_.DataRemaining())});
        std::memcpy(buf.data(), held.data(), n);
        off_ += n;
        decoder_.ConsumeData(n);
        co_return n;
      }
      if (decoder_.DataRemaining() == 0 && !held.empty()) {
        std::size_t consumed = 0;
        const auto state = decoder_.Decode(held, consumed, trailer_);
        off_ += consumed;
        if (state == lib::http::ChunkedDecoder::State::kDone) {
          // Later reads then report the end at the top of the loop without touching the source
          // again.
          done_ = true;
          continue;
        }
        if (state == lib::http::ChunkedDecoder::State::kError) {
          co_return lib::Errorf("fcgi: malformed chunked response body: %s", decoder_.ErrorText());
        }
        if (state == lib::http::ChunkedDecoder::State::kData) continue;
      }
      // Dropping the used prefix before each read keeps raw_ from growing with the whole body. It
      // also invalidates held, which the next pass takes anew.
      raw_.erase(0, off_);
      off_ = 0;
      char chunk[kReadChunk];
      lib::Result<std::size_t> n = co_await src_.Read(chunk);
      // Running out of data before the decoder has reported the end means the body was cut off.
      if (!n) co_return lib::Is(n.error(), lib::ErrEOF()) ? lib::ErrUnexpectedEOF() : n.error();
      raw_.append(chunk, *n);
    }
  }

 private:
  streamReader& src_;
  lib::http::ChunkedDecoder decoder_;
  lib::http::Header trailer_;
  std::string raw_;
  std::size_t off_ = 0;
  bool done_ = false;
};

// The response body handed to the caller: owns the client (and with it the
// connection), closed when the body is.
class clientCloser final : public lib::http::Body {
 public:
  clientCloser(std::shared_ptr<client> c, std::unique_ptr<lib::http::Reader> framed, int status)
      : c_(std::move(c)), framed_(std::move(framed)), status_(status) {}
  ~clientCloser() override { Close(); }

  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override {
    if (closed_) co_return lib::Error("fcgi: read on closed response body");
    if (framed_) co_return co_await framed_->Read(buf);
    // Without a framing reader, the body is whatever the stream still delivers until it ends.
    co_return co_await c_->reader().Read(buf);
  }

  std::optional<lib::Result<std::size_t>> ReadNow(std::span<char> buf) override {
    if (closed_) return lib::Error("fcgi: read on closed response body");
    return framed_ ? framed_->ReadNow(buf) : c_->reader().ReadNow(buf);
  }

  // Runs once, whether called by the owner or by the destructor. The stderr text gathered so far
  // is logged before the connection closes, as an error for statuses from 400 up and as a warning
  // below that.
  lib::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    const streamReader& r = c_->reader();
    if (c_->captureStderr() && !r.stderrText().empty()) {
      const lib::log::Logger logger = c_->logger();
      const lib::log::Level level = status_ >= 400 ? lib::log::Level::kError : lib::log::Level::kWarn;
      if (r.stderrDropped() > 0) {
        logger.Log(level, "stderr", lib::log::String("body", r.stderrText()),
                   lib::log::Int("dropped_bytes", static_cast<int64_t>(r.stderrDropped())));
      } else {
        logger.Log(level, "stderr", lib::log::String("body", r.stderrText()));
      }
    }
    c_->conn().Close();
    return {};
  }

 private:
  std::shared_ptr<client> c_;
  std::unique_ptr<lib::http::Reader> framed_;
  int status_;
  bool closed_ = false;
};

// Accepts a bare line feed as well as CR LF. A CR that is the last byte so far gives false, and
// after is set only on success.
bool isBlankLineAt(std::string_view s, std::size_t i, std::size_t& after) {
  if (i < s.size() && s[i] == '\n') {
    after = i + 1;
    return true;
  }
  if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') {
    after = i + 2;
    return true;
  }
  return false;
}

// The end of the header block in head (scanning from `from`): the length of
// the block's lines and where the data after the blank line begins.
bool findBlockEnd(std::string_view head, std::size_t from, std::size_t& block_len, std::size_t& body_start) {
  // A blank line at the very start means there are no header lines, so it has no preceding line
  // feed for the loop below to find.
  if (from == 0 && isBlankLineAt(head, 0, body_start)) {
    block_len = 0;
    return true;
  }
  // For "A: b", CR LF, CR LF, "hi", the line feed at index 5 is followed by a blank line:
  // block_len becomes 6 and body_start 8.
  for (std::size_t i = from; i < head.size(); ++i) {
    if (head[i] == '\n' && isBlankLineAt(head, i + 1, body_start)) {
      block_len = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

// Adds fields to out as it goes, so an error can leave the earlier ones in it. Lines may end in LF
// or CR LF, and a last line without an ending is parsed too.
lib::Error parseCGIHeaderBlock(std::string_view block, lib::http::Header& out) {
  std::string* last = nullptr;
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // A line starting with a space or tab continues the previous value, joined by one space: "a"
    // and then "  b" give "a b". Without an earlier field there is nothing to extend, which is an
    // error.
    if (line[0] == ' ' || line[0] == '\t') {
      if (last == nullptr) return lib::Errorf("malformed MIME header initial line: %s", line);
      const std::string_view more = lib::Trim(line, " \t");
      if (!more.empty()) {
        if (!last->empty()) last->push_back(' ');
        last->append(more);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !lib::http::ValidHeaderFieldName(line.substr(0, colon))) {
      return lib::Errorf("malformed MIME header line: %s", line);
    }
    out.AddCanonical(lib::http::CanonicalHeaderKey(line.substr(0, colon)),
                     std::string(lib::Trim(line.substr(colon + 1), " \t")));
    // Taken again after each add, because adding a field may move the stored ones.
    last = &out.MutableFields().back().value;
  }
  return {};
}

// "404 Not Found" gives 404 and "Not Found"; "200" alone gives 200 and an empty text. On a bad
// number neither output is changed.
lib::Error parseStatus(std::string_view value, int& code, std::string& text) {
  const lib::CutResult cut = lib::Cut(value, " ");
  lib::Result<int64_t> n = lib::ParseInt(cut.before, 10, 32);
  if (!n) return n.error();
  code = static_cast<int>(*n);
  text = cut.found ? std::string(cut.after) : std::string();
  return {};
}

// The client must already be owned by a shared_ptr, since the returned body takes a share of it
// through shared_from_this.
lib::async::Task<lib::Result<lib::http::ResponsePtr>> client::Request(const envVars& env, lib::http::Reader* body) {
  lib::Result<streamReader*> data = co_await Do(env, body);
  if (!data) co_return data.error();

  // The header block, read in pieces until its blank line (or the end of
  // the data); what came after it goes back in front of the body.
  std::string head;
  std::size_t block_len = 0, body_start = 0;
  bool complete = false;
  char chunk[kReadChunk];
  while (!complete) {
    lib::Result<std::size_t> n = std::size_t{0};
    // Data that is already at hand is taken without suspending; only when there is none does the
    // coroutine wait.
    if (std::optional<lib::Result<std::size_t>> now = reader_.ReadNow(chunk)) {
      n = std::move(*now);
    } else {
      n = co_await reader_.Read(chunk);
    }
    if (!n) {
      if (!lib::Is(n.error(), lib::ErrEOF())) co_return n.error();
      // Data that ends without a blank line is all header block with an empty body. A response
      // with no data at all therefore parses to no fields and gets status 200.
      block_len = body_start = head.size();
      break;
    }
    // Going back two bytes finds an end split between reads, such as LF CR in one piece and LF in
    // the next.
    const std::size_t from = head.size() < 2 ? 0 : head.size() - 2;
    head.append(chunk, *n);
    complete = findBlockEnd(head, from, block_len, body_start);
    if (!complete && head.size() > kMaxResponseHeaderBytes) {
      co_return lib::Errorf("fcgi: response header block larger than %d bytes",
                            static_cast<int64_t>(kMaxResponseHeaderBytes));
    }
  }
  if (body_start < head.size()) reader_.unread(std::string_view(head).substr(body_start));

  auto resp = std::make_unique<lib::http::Response>();
  if (lib::Error err = parseCGIHeaderBlock(std::string_view(head).substr(0, block_len), resp->header)) co_return err;
  if (const std::string_view status = resp->header.Get("Status"); !status.empty()) {
    if (lib::Error err = parseStatus(status, resp->status_code, resp->status)) co_return err;
  } else {
    // Without a Status field, a Location field makes the response a redirect.
    resp->status_code = resp->header.Get("Location").empty() ? 200 : 302;
  }
  for (std::string_view te : resp->header.Values("Transfer-Encoding")) resp->transfer_encoding.emplace_back(te);
  // Most applications send no length: spare them a parse error.
  const std::string_view length_text = resp->header.Get("Content-Length");
  std::optional<int64_t> length;
  if (!length_text.empty()) {
    // A length that does not parse is treated like an absent one: content_length is 0, but the
    // body still streams to the end of the data.
    if (const lib::Result<int64_t> n = lib::ParseInt(length_text, 10, 64)) length = *n;
  }
  resp->content_length = length.value_or(0);
  resp->close = true;

  const int sc = resp->status_code;
  const std::optional<std::string_view> method = env.Get("REQUEST_METHOD");
  std::unique_ptr<lib::http::Reader> framed;
  // Chunked coding wins over a Content-Length. HEAD, 1xx, 204 and 304 responses may declare a
  // length without sending a body, and a declaredBody would report those as truncated.
  if (!resp->transfer_encoding.empty() && resp->transfer_encoding.front() == "chunked") {
    framed = std::make_unique<chunkedBody>(reader_);
  } else if (length && *length >= 0 && (!method || *method != "HEAD") && !(sc >= 100 && sc < 200) &&
             sc != 204 && sc != 304) {
    framed = std::make_unique<declaredBody>(*this, *length);
  }
  resp->body = std::make_shared<clientCloser>(shared_from_this(), std::move(framed), sc);
  co_return resp;
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
