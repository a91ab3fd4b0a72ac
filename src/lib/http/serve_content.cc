/*
 * Decides how a request for stored content is answered, sets the header fields, and sends the
 * bytes. The conditional headers are judged first. If they let the request through, a plan records
 * the size, the status, the range or ranges and the lengths, and the status goes out before the
 * body. StartContent does as much as it can without suspending and leaves its state in the
 * ContentPlan; FinishContent picks up from that state and awaits the rest. Bodies go through a
 * file section when both file and writer support one, otherwise through a bounded buffer.
 */
#include "lib/http/serve_content.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/cached_cast.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/http/decimal.h"
#include "lib/http/mime.h"
#include "lib/http/range.h"
#include "lib/http/sniff.h"
#include "lib/http/status.h"
#include "lib/time/http_date.h"

namespace ferni::lib::http {

namespace {

// kNone means the header is absent or unusable, so a lower-ranking condition may decide instead;
// kTrue and kFalse are verdicts.
enum class Cond { kNone, kTrue, kFalse };

// Strips one entity tag from the front of s: its text (with "W/" when weak)
// and the rest; ok is false when s does not start with a tag.
struct ETagScan {
  // Both are views into the scanned string and hold only as long as the header value does.
  std::string_view tag, rest;
  bool ok = false;
};

// For `W/"a1", "b2"` start is 2, the scan stops at the quote at index 5, tag becomes `W/"a1"` and
// rest becomes `, "b2"`.
ETagScan scanETag(std::string_view s) {
  s = TrimSpace(s);
  ETagScan out;
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // Room for two quotes is needed. The subtraction cannot wrap, since start is 2 only when s holds
  // at least those two bytes.
  if (s.size() - start < 2 || s[start] != '"') return out;
  // etagc: any byte but controls, space, DQUOTE and DEL.
  std::size_t i = start + 1;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == '"' || c == 0x7F) break;
  }
  // The scan also stops at the end of the text or at a forbidden byte; only a closing quote makes
  // a tag.
  if (i == s.size() || s[i] != '"') return out;
  out.tag = s.substr(0, i + 1);
  out.rest = s.substr(i + 1);
  out.ok = true;
  return out;
}

// A weak tag begins with W, so the quote test rejects it; as a equals b by then, testing one side
// covers both.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool weakMatch(std::string_view a, std::string_view b) {
  // The prefix is dropped on both sides, so `W/"x"` and `"x"` match.
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of tags ("*" alone, or tags separated by commas).
template <class Match>
Cond matchList(std::string_view list, std::string_view etag, Match match) {
  list = TrimSpace(list);
  // A blank list states no condition, unlike a list that was walked without a match, which is
  // kFalse.
  if (list.empty()) return Cond::kNone;
  for (;;) {
    list = TrimSpace(list);
    if (list.empty()) break;
    // Commas are skipped one at a time, so empty elements as in `"a",,"b"` do no harm.
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // The star matches even when the response has no Etag.
    if (list[0] == '*') return Cond::kTrue;
    ETagScan s = scanETag(list);
    // A malformed tag ends the walk: tags before it have been compared, whatever follows is
    // ignored.
    if (!s.ok) break;
    if (match(s.tag, etag)) return Cond::kTrue;
    list = s.rest;
  }
  return Cond::kFalse;
}

// Second 0 of the Unix epoch counts as unknown too: it gives no Last-Modified and takes no part in
// date conditions.
bool isZeroTime(const Time& t) { return t.IsZero() || t.Unix() == 0; }

Cond checkIfMatch(const ResponseWriter& w, const Request& r) {
  std::string_view im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  // Header() is not const, hence the cast; the header is only read here.
  std::string_view etag = const_cast<ResponseWriter&>(w).Header().Get("Etag");
  return matchList(im, etag, strongMatch);
}

Cond checkIfUnmodifiedSince(const Request& r, const Time& modtime) {
  std::string_view ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  // An unparsable date is ignored and does not fail the request.
  if (!t.ok()) return Cond::kNone;
  // Compare at the precision of the header: whole seconds.
  return modtime.Unix() <= t->Unix() ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(const ResponseWriter& w, const Request& r) {
  std::string_view inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string_view etag = const_cast<ResponseWriter&>(w).Header().Get("Etag");
  // Matching any tag means the condition is false.
  Cond c = matchList(inm, etag, weakMatch);
  // kNone from a blank list also becomes kTrue here, so once the header has a value,
  // If-Modified-Since is not consulted.
  return c == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfModifiedSince(const Request& r, const Time& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string_view ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t.ok()) return Cond::kNone;
  // kFalse stands for "not modified". A modtime of 10:00:05.7 against a header of 10:00:05
  // compares equal in whole seconds and so gives kFalse.
  return modtime.Unix() <= t->Unix() ? Cond::kFalse : Cond::kTrue;
}

// What a 304 answer leaves out of the header.
void prepareNotModified(ResponseWriter& w) {
  Header& h = w.Header();
  if (h.Get("Etag").empty()) {
    // Without an entity tag Last-Modified stays, as it is then the validator the client has to go
    // by.
    h.DelCanonical({"Content-Type", "Content-Length", "Content-Encoding"});
  } else {
    h.DelCanonical({"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified"});
  }
}

// Writes the status when the writer only notes it (no coroutine then);
// false when the caller has to await WriteHeader.
bool writeStatusNow(ResponseWriter& w, int code) { return w.WriteHeaderNow(code).has_value(); }

// Reads up to buf.size() bytes at off from a file offering ReaderAt or Seeker.
Result<std::size_t> readAt(fs::File& f, std::span<char> buf, int64_t off) {
  if (auto* ra = CachedCast<fs::ReaderAt>(&f)) return ra->ReadAt(buf, off);
  if (auto* sk = CachedCast<fs::Seeker>(&f)) {
    // This path moves the file's position, so each call seeks afresh and none relies on where the
    // last one stopped.
    auto pos = sk->Seek(off, fs::Whence::kStart);
    if (!pos.ok()) return pos.error();
    std::size_t total = 0;
    while (total < buf.size()) {
      auto n = f.Read(buf.subspan(total));
      if (!n.ok()) return n.error();
      // The end of the file yields a short count, not an error; callers must look at the count.
      if (*n == 0) break;
      total += *n;
    }
    return total;
  }
  return Error("http: content is not seekable");
}

// The file's bytes from off as a section, when the file has a descriptor
// (and, when it holds them in memory, those bytes too).
std::optional<FdSection> sectionOf(fs::File& f, int64_t off, int64_t length) {
  auto* native = CachedCast<fs::NativeHandle>(&f);
  if (native == nullptr) return std::nullopt;
  std::span<const char> memory;
  auto* held = CachedCast<fs::InMemoryContents>(&f);
  if (held != nullptr) {
    const std::span<const char> all = held->Contents();
    // Both values are non-negative here, so their unsigned sum cannot wrap. With 100 bytes held,
    // off 90 and length 20 give 110, memory stays empty, and the section is read through the
    // descriptor.
    if (off >= 0 && length > 0 && static_cast<uint64_t>(off) + static_cast<uint64_t>(length) <= all.size())
      memory = all.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(length));
  }
  return std::optional<FdSection>(std::in_place, native->Fd(), off, length, memory, held);
}

// copySection when the writer takes the whole section without waiting (a
// small file): nullopt when it would have to wait, and nothing was sent.
std::optional<Error> copySectionNow(ResponseWriter& w, fs::File& f, int64_t off, int64_t length) {
  auto* rf = FindCapability<ReaderFrom>(w);
  if (rf == nullptr) return std::nullopt;
  std::optional<FdSection> section = sectionOf(f, off, length);
  if (!section) return std::nullopt;
  std::optional<Result<int64_t>> n = rf->ReadFromNow(*section);
  if (!n) return std::nullopt;
  // A failed send still yields a value. Callers test only for its presence, so they treat the
  // answer as over and do not send the section again.
  return n->ok() ? Error() : n->error();
}

// Sends length bytes from off: zero-copy when the file has a descriptor and
// the writer can send files, else in pieces.
async::Task<Error> copySection(ResponseWriter& w, fs::File& f, int64_t off, int64_t length) {
  if (auto* rf = FindCapability<ReaderFrom>(w)) {
    if (std::optional<FdSection> section = sectionOf(f, off, length)) {
      auto n = co_await rf->ReadFrom(*section);
      co_return n.ok() ? Error() : n.error();
    }
  }
  // The buffer is no larger than the content needs, and at most 32 KiB.
  const std::size_t size = static_cast<std::size_t>(std::min<int64_t>(length, 32 * 1024));
  std::unique_ptr<char[]> buf(new char[size]);
  while (length > 0) {
    // With full reads, 70000 bytes go out as 32768, 32768 and 4464.
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(length, static_cast<int64_t>(size)));
    auto n = readAt(f, std::span<char>(buf.get(), want), off);
    if (!n.ok()) co_return n.error();
    // The content ended before the planned length; without this the loop would never finish, as
    // length would stop shrinking.
    if (*n == 0) co_return ErrUnexpectedEOF();
    if (Error err = co_await w.Write(std::span<const char>(buf.get(), *n))) co_return err;
    off += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  co_return Error();
}

std::string randomBoundary() {
  std::string b;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 30; ++i) b += kHex[FastRandN(16)];
  return b;
}

// Called twice for each part, first to count bytes for Content-Length and then to send them, so
// its output must depend on nothing but its arguments.
std::string partHeader(std::string_view boundary, std::string_view ctype, const HTTPRange& r, int64_t size,
                       bool first) {
  // The CRLF before a later delimiter ends the body of the part before it; the first delimiter has
  // no such body.
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: ";
  h += r.ContentRange(size);
  h += "\r\nContent-Type: ";
  h += ctype;
  h += "\r\n\r\n";
  return h;
}

// The answer to a request whose conditions failed: its header prepared,
// the status to write.
int preconditionStatus(ResponseWriter& w, Precondition p) {
  // A 412 keeps the header as it stands; only a 304 has fields removed.
  if (p != Precondition::kNotModified) return kStatusPreconditionFailed;
  prepareNotModified(w);
  return kStatusNotModified;
}

// An error answer.
void failPlan(ContentPlan& plan, int code, std::string text) {
  plan.next = ContentPlan::Next::kError;
  plan.code = code;
  // The fresh Rare has no ranges, so multipart() stays false for an error.
  plan.rare = std::make_unique<ContentPlan::Rare>();
  plan.rare->error = std::move(text);
}

// Decides how content answers a request that passed its conditions (the
// status and what to send; no ranges: all of it), or the error answer, and
// sets the header fields.
void planContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& modtime,
                 fs::File& content, ContentPlan& plan) {
  Header& h = w.Header();
  plan.next = ContentPlan::Next::kBody;
  plan.code = kStatusOK;
  int64_t size = 0;
  // A file that knows its size spares the Stat call.
  if (const auto* known = CachedCast<fs::KnownSize>(&content)) {
    size = known->Size();
  } else {
    auto info = content.Stat();
    if (!info.ok()) return failPlan(plan, kStatusInternalServerError, "500 Internal Server Error");
    size = info->size;
  }
  plan.size = size;

  if (!h.Has("Content-Type")) {
    std::string ctype = TypeByExtension(PathExt(name));
    if (ctype.empty()) {
      char sample[kSniffLen];
      auto n = readAt(content, sample, 0);
      if (!n.ok()) return failPlan(plan, kStatusInternalServerError, "seeker can't seek");
      ctype = std::string(DetectContentType(std::string_view(sample, *n)));
    }
    h.Set("Content-Type", ctype);
  }

  plan.section = HTTPRange{0, size};
  int64_t send_size = size;
  std::string_view range_header = r.header.Get("Range");
  std::vector<HTTPRange> ranges;
  // When If-Range no longer matches, Range is ignored and the whole content goes out with 200.
  if (!range_header.empty() && IfRangeMatches(w, r, modtime)) {
    auto parsed = ParseRange(range_header, size);
    if (!parsed.ok()) {
      if (Is(parsed.error(), ErrNoOverlap())) h.Set("Content-Range", Sprintf("bytes */%d", size));
      return failPlan(plan, kStatusRequestedRangeNotSatisfiable, parsed.error().message());
    }
    ranges = std::move(*parsed);
    // For a size of 100, the ranges 0-59 and 50-99 add up to 60 + 50 = 110, so they are dropped
    // and the status stays 200.
    int64_t sum = 0;
    for (const auto& ra : ranges) sum += ra.length;
    // Ranges asking for more than the whole content get the whole content.
    if (sum > size) ranges.clear();
  }
  if (ranges.size() == 1) {
    plan.code = kStatusPartialContent;
    plan.section = ranges[0];
    send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    plan.rare = std::make_unique<ContentPlan::Rare>();
    ContentPlan::Rare& parts = *plan.rare;
    parts.ranges = std::move(ranges);
    // Only the parts name the content's own type.
    parts.ctype = std::string(h.Get("Content-Type"));
    plan.code = kStatusPartialContent;
    // Made once and kept in the plan, because the length counted below and the parts sent later
    // must use the same text.
    parts.boundary = randomBoundary();
    send_size = 0;
    for (std::size_t i = 0; i < parts.ranges.size(); ++i)
      send_size += static_cast<int64_t>(partHeader(parts.boundary, parts.ctype, parts.ranges[i], size, i == 0).size()) +
                   parts.ranges[i].length;
    // The closing delimiter adds 4 + 30 + 4 = 38 bytes.
    send_size += static_cast<int64_t>(("\r\n--" + parts.boundary + "--\r\n").size());
    // Has to come after ctype was copied, since it overwrites the field the copy was taken from.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + parts.boundary);
  }
  h.SetChecked("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) {
    char digits[24];
    h.SetChecked("Content-Length", FormatDecimal(digits, send_size));
  }
}

async::Task<void> sendParts(ResponseWriter& w, fs::File& content, const ContentPlan& plan) {
  const ContentPlan::Rare& parts = *plan.rare;
  const auto& ranges = parts.ranges;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The status is already out, so a failed write can only end the body early.
    if (co_await w.WriteString(partHeader(parts.boundary, parts.ctype, ranges[i], plan.size, i == 0))) co_return;
    if (co_await copySection(w, content, ranges[i].start, ranges[i].length)) co_return;
  }
  (void)co_await w.WriteString("\r\n--" + parts.boundary + "--\r\n");
}

}  // namespace

Precondition JudgePreconditions(const ResponseWriter& w, const Request& r, const Time& modtime) {
  // If-Match outranks If-Unmodified-Since, which counts only when the former gives kNone;
  // If-None-Match outranks If-Modified-Since below in the same way.
  Cond ch = checkIfMatch(w, r);
  if (ch == Cond::kNone) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) return Precondition::kFailed;
  switch (checkIfNoneMatch(w, r)) {
    case Cond::kFalse:
      // A matching tag means "use your copy" for a read, but a failed condition for other methods.
      return r.method == "GET" || r.method == "HEAD" ? Precondition::kNotModified : Precondition::kFailed;
    case Cond::kNone:
      if (checkIfModifiedSince(r, modtime) == Cond::kFalse) return Precondition::kNotModified;
      break;
    case Cond::kTrue:
      break;
  }
  return Precondition::kProceed;
}

bool DropsLastModified(Precondition p, const Header& h) {
  // Mirrors prepareNotModified, which would delete the field again in just this case.
  return p == Precondition::kNotModified && !h.Get("Etag").empty();
}

async::Task<void> WriteError(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.Header();
  // A length set earlier for other content would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  co_await w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  co_await w.WriteString(body);
}

bool IfRangeMatches(const ResponseWriter& w, const Request& r, const Time& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string_view ir = r.header.Get("If-Range");
  if (ir.empty()) return true;
  ETagScan s = scanETag(ir);
  // The tag must be the whole value. A list such as `"a", "b"` falls through to the date parser,
  // which rejects it.
  if (s.ok && TrimSpace(s.rest).empty()) {
    std::string_view etag = const_cast<ResponseWriter&>(w).Header().Get("Etag");
    return strongMatch(s.tag, etag);
  }
  if (isZeroTime(modtime)) return false;
  auto t = ParseHTTPDate(ir);
  // The date must be equal, not merely as late: a different date means the client's part may come
  // from other content.
  return t.ok() && t->Unix() == modtime.Unix();
}

async::Task<Precondition> CheckPreconditions(ResponseWriter& w, const Request& r, const Time& modtime) {
  const Precondition p = JudgePreconditions(w, r, modtime);
  if (p != Precondition::kProceed) {
    // Edits the header, so it must run before the status is written.
    const int code = preconditionStatus(w, p);
    if (!writeStatusNow(w, code)) co_await w.WriteHeader(code);
  }
  co_return p;
}

bool StartContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& modtime,
                  fs::File& content, ContentPlan& plan) {
  Header& h = w.Header();
  const Precondition p = plan.judged ? *plan.judged : JudgePreconditions(w, r, modtime);
  // Runs before any status is written, so 412 and error answers carry Last-Modified too.
  if (!DropsLastModified(p, h) && !isZeroTime(modtime) && !h.Has("Last-Modified"))
    h.AppendCheckedCanonical("Last-Modified", FormatHTTPDate(modtime));
  if (p != Precondition::kProceed) {
    plan.next = ContentPlan::Next::kStatus;
    plan.code = preconditionStatus(w, p);
    // These answers have no body, so writing the status completes them.
    return writeStatusNow(w, plan.code);
  }
  planContent(w, r, name, modtime, content, plan);
  if (plan.next == ContentPlan::Next::kError) return false;
  plan.status_written = writeStatusNow(w, plan.code);
  if (!plan.status_written) return false;
  // A HEAD answer ends here, with the header fields a GET would have had.
  if (r.method == "HEAD") return true;
  if (plan.multipart()) return false;
  return copySectionNow(w, content, plan.section.start, plan.section.length).has_value();
}

async::Task<void> FinishContent(ResponseWriter& w, const Request& r, fs::File& content, ContentPlan& plan) {
  switch (plan.next) {
    case ContentPlan::Next::kStatus:
      co_await w.WriteHeader(plan.code);
      co_return;
    case ContentPlan::Next::kError:
      co_await WriteError(w, plan.rare->error, plan.code);
      co_return;
    case ContentPlan::Next::kBody:
      break;
  }
  const HTTPRange s = plan.section;
  // With the status already written, StartContent has dealt with HEAD and tried the section
  // without waiting, so both steps are needed only in this branch.
  if (!plan.status_written) {
    co_await w.WriteHeader(plan.code);
    if (r.method == "HEAD") co_return;
    // (StartContent tried the section without waiting only after the status.)
    if (!plan.multipart() && copySectionNow(w, content, s.start, s.length)) co_return;
  }
  if (plan.multipart()) {
    co_await sendParts(w, content, plan);
  } else {
    (void)co_await copySection(w, content, s.start, s.length);
  }
}

async::Task<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& modtime,
                               fs::File& content) {
  // Lives in this coroutine's frame, so it outlasts every wait in FinishContent.
  ContentPlan plan;
  if (StartContent(w, r, name, modtime, content, plan)) co_return;
  co_await FinishContent(w, r, content, plan);
}

async::Task<Result<std::size_t>> FdSection::Read(std::span<char> buf) {
  if (remaining_ <= 0) co_return ErrEOF();
  const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  if (!memory_.empty()) {
    // Relies on memory_ covering all of remaining_: sectionOf passes exactly length bytes, and
    // Advance shrinks both together.
    std::memcpy(buf.data(), memory_.data(), want);
    Advance(static_cast<int64_t>(want));
    co_return want;
  }
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so sections sharing a
    // descriptor do not disturb each other.
    const ssize_t n = ::pread(fd_, buf.data(), want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return SysErrorFromErrno("read");
    // The file ended while bytes of the section were still owed, which differs from the plain end
    // reported above.
    if (n == 0) co_return ErrUnexpectedEOF();
    Advance(n);
    co_return static_cast<std::size_t>(n);
  }
}

}  // namespace ferni::lib::http
