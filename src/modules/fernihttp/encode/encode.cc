/*
 * Negotiates a content coding for each request and compresses the response when its status,
 * headers and size allow. Provision builds one encoder pool per coding; ServeHTTP ranks the
 * client's codings, picks the first that has a pool and runs the next handler against a wrapping
 * writer. That writer holds the status back until a write, a declared length or an incremental
 * response settles whether to encode, since headers can't change once sent. From then on body
 * bytes go either through a pooled encoder or straight down. Close must run last: it sends a
 * pending status, ends the stream and returns the encoder.
 */
#include "modules/fernihttp/encode/encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ferni/context.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/http/sniff.h"
#include "modules/fernihttp/idle_timeouts.h"

namespace ferni::fernihttp::encode {
namespace {

using lib::http::Header;

// The size tests use strictly greater, so with this default a body of exactly 512 bytes does not
// qualify and one of 513 does.
constexpr int64_t kDefaultMinLength = 512;
// ReadFrom sends this much through Write first, for the length decision.
constexpr size_t kDecisionPrefix = 512;
constexpr std::string_view kAcceptEncodingToken = "Accept-Encoding";

// Provision uses this list only when no matcher is configured. Formats that are compressed
// already, such as JPEG images, are not in it.
constexpr std::string_view kDefaultContentTypes[] = {
    "application/atom+xml*",
    "application/eot*",
    "application/font*",
    "application/geo+json*",
    "application/graphql+json*",
    "application/graphql-response+json*",
    "application/javascript*",
    "application/json*",
    "application/ld+json*",
    "application/manifest+json*",
    "application/opentype*",
    "application/otf*",
    "application/rss+xml*",
    "application/truetype*",
    "application/ttf*",
    "application/vnd.api+json*",
    "application/vnd.ms-fontobject*",
    "application/wasm*",
    "application/x-httpd-cgi*",
    "application/x-javascript*",
    "application/x-opentype*",
    "application/x-otf*",
    "application/x-perl*",
    "application/x-protobuf*",
    "application/x-ttf*",
    "application/xhtml+xml*",
    "application/xml*",
    "font/ttf*",
    "font/otf*",
    "image/svg+xml*",
    "image/vnd.microsoft.icon*",
    "image/x-icon*",
    "multipart/bag*",
    "multipart/mixed*",
    "text/*",
};

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// Returns a view into s, so the result lives no longer than the text behind it. Input that is all
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lib::ToLowerASCII(a[i]) != lib::ToLowerASCII(b[i])) return false;
  return true;
}

// Whether some value of name, split at commas, holds token (any case);
// without the allocations of a general split.
bool hasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const Header::Field& f : h.Fields()) {
    if (f.placeholder || f.name != name) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      // Without a comma, substr takes the whole rest and the loop ends after this element. In
      // "public, no-transform" the second pass compares "no-transform" with its leading space
      // trimmed.
      const size_t comma = rest.find(',');
      if (equalFold(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A field that is present but empty does not count, so an empty Content-Encoding doesn't pass for
// a body that is already encoded.
bool anyNonEmpty(const Header& h, std::string_view name) {
  for (const Header::Field& f : h.Fields())
    if (!f.placeholder && f.name == name && !f.value.empty()) return true;
  return false;
}

// The first Content-Length value as a decimal integer.
bool declaredLength(const Header& h, int64_t& n) {
  const std::string_view v = h.Get("Content-Length");
  if (v.empty()) return false;
  const char* end = v.data() + v.size();
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  // The whole value must be digits that fit: "512abc" stops before end and an oversized number
  // sets ec, so both are refused. On failure n may already hold a partial value, and callers must
  // not use it.
  return ec == std::errc() && ptr == end;
}

bool informational(int status) { return status >= 100 && status <= 199; }

// The quality of an Accept-Encoding element's first parameter; 1 unless it
// is a well-formed q between 0 and 1.
double qualityOf(std::string_view param) {
  param = trim(param);
  // The length test comes first because param[1] is read next. "q=0.5" goes on to be parsed, while
  // "level=1" counts as quality 1.
  if (param.size() <= 1 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return 1;
  lib::Result<double> q = lib::ParseFloat(param.substr(2), 32);
  // NaN needs its own test because it compares false with both bounds. A bad or out-of-range value
  // such as "q=2" gives 1, so the coding stays accepted.
  if (!q || std::isnan(*q) || *q < 0 || *q > 1) return 1;
  return *q;
}

// A candidate from Accept-Encoding. A larger preferOrder wins when qualities tie, and -1 marks a
// coding that the preference list doesn't name.
struct encodingPreference {
  std::string encoding;
  double q = 1;
  int preferOrder = -1;
};

// Fills out (cleared first) with the accepted codings, best first.
void acceptedEncodingsInto(const lib::http::Request& r, std::span<const std::string> preferredOrder,
                           std::vector<encodingPreference>& out) {
  out.clear();
  const Header& h = r.header;
  const bool websocket = !h.Get("Sec-Websocket-Key").empty();
  for (const Header::Field& f : h.Fields()) {
    if (f.placeholder || std::string_view(f.name) != "Accept-Encoding") continue;
    std::string_view rest = f.value;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      const size_t semi = part.find(';');
      const std::string_view name = trim(part.substr(0, semi));
      if (!name.empty()) {
        double q = 1;
        if (semi != std::string_view::npos) {
          std::string_view params = part.substr(semi + 1);
          // Parameters after the first are ignored: "gzip;q=0.5;x=1" yields 0.5.
          q = qualityOf(params.substr(0, params.find(';')));
        }
        encodingPreference e;
        e.encoding.assign(name);
        for (char& c : e.encoding) c = lib::ToLowerASCII(c);
        e.q = q;
        // The small threshold drops "q=0", by which a client refuses a coding, without an exact
        // floating-point comparison.
        const bool keep = q >= 0.00001 && (!websocket || e.encoding == "identity");
        if (keep) {
          for (size_t i = 0; i < preferredOrder.size(); i++) {
            if (preferredOrder[i] == e.encoding) {
              // Earlier names get larger ranks: with three preferred codings the first gets 3 and
              // the last gets 1, all above the -1 of an unlisted one.
              e.preferOrder = static_cast<int>(preferredOrder.size() - i);
              break;
            }
          }
          out.push_back(std::move(e));
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // For "gzip;q=0.8, br, zstd" with zstd preferred over br, the order becomes zstd, br, gzip: the
  // first two tie on quality and fall back to rank, while gzip has the lower quality.
  const auto better = [](const encodingPreference& a, const encodingPreference& b) {
    if (std::fabs(a.q - b.q) < 0.00001) return a.preferOrder > b.preferOrder;
    return a.q > b.q;
  };
  // The usual handful sorts in place (stable, and without the temporary
  // buffer that stable_sort takes); a long list takes the general sort.
  constexpr size_t kSmallList = 16;
  if (out.size() > kSmallList) {
    std::stable_sort(out.begin(), out.end(), better);
    return;
  }
  // An entry moves left only while it is strictly better than its neighbour, which is what keeps
  // ties in the client's order.
  for (size_t i = 1; i < out.size(); ++i)
    for (size_t j = i; j > 0 && better(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
}

// A reader that stops after n bytes.
class limitedReader final : public lib::http::Reader {
 public:
  // The source is borrowed and must outlive this object. Bytes beyond the limit stay unread in it,
  // so the caller can continue from there.
  limitedReader(lib::http::Reader& r, size_t n) : r_(r), left_(n) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    // Reaching the limit looks the same as the source ending; ReadFrom tells them apart by the
    // number of bytes copied.
    if (left_ == 0) co_return lib::ErrEOF();
    lib::Result<size_t> n = co_await r_.Read(buf.first(std::min(buf.size(), left_)));
    if (n) left_ -= *n;
    co_return n;
  }

 private:
  lib::http::Reader& r_;
  size_t left_;
};

}  // namespace

FERNI_REGISTER_MODULE(Encode);

void AcceptedEncodings(const lib::http::Request& r, std::span<const std::string> preferredOrder,
                       std::vector<std::string>& out) {
  thread_local std::vector<encodingPreference> prefs;  // kept for its room
  acceptedEncodingsInto(r, preferredOrder, prefs);
  out.resize(prefs.size());
  // Swapping hands the names over without copying them; prefs is cleared at the start of the next
  // call anyway.
  for (std::size_t i = 0; i < prefs.size(); ++i) out[i].swap(prefs[i].encoding);
  if (prefs.capacity() > 64) std::vector<encodingPreference>().swap(prefs);  // a rare long list
}

bool isSSE(std::string_view ct) {
  constexpr std::string_view kSSE = "text/event-stream";
  if (ct.size() < kSSE.size() || !equalFold(ct.substr(0, kSSE.size()), kSSE)) return false;
  std::string_view rest = ct.substr(kSSE.size());
  const size_t b = rest.find_first_not_of(" \t");
  rest = b == std::string_view::npos ? std::string_view() : rest.substr(b);
  // What follows the type must be nothing or a parameter list, so "text/event-stream;
  // charset=utf-8" matches and "text/event-streaming" does not.
  return rest.empty() || rest.front() == ';';
}

ModuleInfo Encode::FerniModule() const { return MakeModuleInfo<Encode>("http.handlers.encode"); }

// The order matters: encoders are loaded first because the default preference list below is built
// from the pools they create.
lib::Error Encode::Provision(Context& ctx) {
  // A negative length has no sound meaning for the size tests below.
  if (MinLength < 0) return lib::Errorf("minimum_length must not be negative: %d", MinLength);
  if (!EncodingsRaw.empty()) {
    lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &Encode::EncodingsRaw);
    if (!loaded) return lib::Errorf("loading encoder modules: %v", loaded.error());
    for (const auto& [name, module] : loaded->map) {
      if (lib::Error err = addEncoding(module)) return lib::Errorf("adding encoding %s: %v", name, err);
    }
  }
  // From here on a configured zero means 512, so the writer's "MinLength > 0" tests hold for a
  // provisioned handler.
  if (MinLength == 0) MinLength = kDefaultMinLength;
  if (!Matcher) {
    ResponseMatcher m;
    std::vector<std::string> types(std::begin(kDefaultContentTypes), std::end(kDefaultContentTypes));
    m.headers["Content-Type"] = std::move(types);
    Matcher = std::move(m);
  }
  if (Prefer.empty()) {
    // Only codings with a pool are added, so with gzip and zstd loaded the default is zstd, then
    // gzip. Validate would reject a name that has no encoder.
    for (std::string_view token : {"zstd", "br", "gzip"})
      if (pool(token)) Prefer.emplace_back(token);
  }
  copyBuffers_ = std::make_unique<syncPool<copyBuffer>>([] { return std::make_unique<copyBuffer>(); });
  return {};
}

lib::Error Encode::addEncoding(const std::shared_ptr<Module>& module) {
  auto* enc = dynamic_cast<Encoding*>(module.get());
  if (enc == nullptr) return lib::Error("module is not an HTTP encoding");
  const std::string_view token = enc->AcceptEncoding();
  if (token.empty()) return lib::Error("encoder does not specify an Accept-Encoding value");
  // The token is the pool's key, so two modules that give the same coding can't both be loaded.
  if (writerPools.contains(token)) return lib::Errorf("encoder already added: %s", std::string(token));
  // The maker captures a bare pointer into the module; keeping the shared pointer in encoders_ is
  // what makes later calls to it valid.
  writerPools.emplace(std::string(token), std::make_unique<syncPool<Encoder>>([enc] { return enc->NewEncoder(); }));
  encoders_.push_back(module);
  return {};
}

syncPool<Encoder>* Encode::pool(std::string_view token, std::string_view* key) const {
  auto it = writerPools.find(token);
  if (it == writerPools.end()) return nullptr;
  // The view points at the map's own key, so it outlives the caller's token for as long as the
  // pool stays in the map.
  if (key) *key = it->first;
  return it->second.get();
}

lib::Error Encode::Validate() {
  for (size_t i = 0; i < Prefer.size(); i++) {
    if (!pool(Prefer[i])) return lib::Errorf("encoding %s not enabled", Prefer[i]);
    // The search covers only the entries before i, so reaching its end means that this name has
    // not come up yet.
    if (std::find(Prefer.begin(), Prefer.begin() + static_cast<std::ptrdiff_t>(i), Prefer[i]) !=
        Prefer.begin() + static_cast<std::ptrdiff_t>(i))
      return lib::Errorf("encoding %s is duplicated in prefer", Prefer[i]);
  }
  return {};
}

lib::async::Task<lib::Error> Encode::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) {
  std::string_view encodingName;
  {
    // Negotiation runs to its end before any suspension, so one buffer per
    // thread serves every request.
    thread_local std::vector<encodingPreference> prefs;
    acceptedEncodingsInto(r, Prefer, prefs);
    for (const encodingPreference& p : prefs) {
      // The name is taken from the pool's key, not from prefs, because another request on this
      // thread may refill that buffer while this one is suspended. If no accepted coding has a
      // pool, the name stays empty and nothing is encoded.
      if (pool(p.encoding, &encodingName)) break;
    }
  }
  if (!encodingName.empty() && r.header.Has("If-None-Match")) {
    // Undo the suffix that the writer adds to strong entity tags, so that
    // handlers further down compare tags in their own form.
    std::string joined;
    size_t count = 0;
    for (const Header::Field& f : r.header.Fields()) {
      if (f.placeholder || f.name != "If-None-Match") continue;
      if (count++ > 0) joined += ", ";
      joined += f.value;
    }
    std::string suffix;
    suffix.reserve(encodingName.size() + 2);
    suffix += '-';
    suffix += encodingName;
    suffix += '"';
    // With gzip, "abc-gzip" in quotes becomes "abc" in quotes. The closing quote is part of the
    // pattern, so a "-gzip" in the middle of a tag is left alone.
    std::string replaced = lib::ReplaceAll(joined, suffix, "\"");
    // Several fields are folded into one even when no tag changed; a single unchanged field is not
    // rewritten.
    if (replaced != joined || count > 1) r.header.Set("If-None-Match", replaced);
  }
  responseWriter rw(w, encodingName, *this, r.method == "CONNECT");
  lib::Error err = co_await next.ServeHTTP(rw, r);
  // After a handler error, Close may still have to send a pending status; disabling first keeps it
  // from starting an encoder then. An encoder that is already running is still finished.
  if (err) rw.disable();
  (void)co_await rw.Close();
  // The handler's error is what the caller gets; a failure in Close is dropped.
  co_return err;
}

// ---- responseWriter ----

responseWriter::~responseWriter() {
  // Close normally returned the encoder; this covers an abandoned request.
  if (w_enc_) {
    // The encoder outlives this response, so it must let go of the destination before another
    // request can take it from the pool.
    w_enc_->Reset(nullptr);
    pool_->Put(std::move(w_enc_));
  }
}

// Makes the encoding decision and edits the headers to match, so it must run before the status is
// sent. Each early return leaves w_enc_ null, which the other methods read as "pass the body
// through".
void responseWriter::init() {
  if (disabled_) return;
  lib::http::Header& h = w_->Header();
  if (anyNonEmpty(h, "Content-Encoding")) return;
  if (hasToken(h, "Cache-Control", "no-transform")) return;
  if (!config_.Matcher || !config_.Matcher->Match(statusCode_, h)) return;
  // Vary is added before the check for a negotiated coding: a cache must know that the response
  // depends on Accept-Encoding even when this client gets it unencoded.
  if (!hasToken(h, "Vary", kAcceptEncodingToken)) h.Add("Vary", kAcceptEncodingToken);
  if (encodingName_.empty()) return;
  pool_ = config_.pool(encodingName_);
  if (!pool_) return;
  w_enc_ = pool_->Get();
  if (!w_enc_) return;
  w_enc_->Reset(w_);
  // The declared length counts unencoded bytes and the compressed size isn't known yet.
  // Accept-Ranges goes for a like reason: offsets into the original don't fit the encoded stream.
  h.Del("Content-Length");
  h.Set("Content-Encoding", encodingName_);
  h.Del("Accept-Ranges");
  const std::string_view etag = h.Get("Etag");
  if (!etag.empty() && !etag.starts_with("W/")) {
    // A strong tag names exact bytes, so the encoded form needs its own: "abc" becomes "abc-gzip",
    // quotes included. Weak tags stay as they are. The old value is copied before Set replaces the
    // field it points into.
    std::string tagged(etag.ends_with('"') ? etag.substr(0, etag.size() - 1) : etag);
    tagged += '-';
    tagged += encodingName_;
    tagged += '"';
    h.Set("Etag", tagged);
  }
}

lib::async::Task<lib::Error> responseWriter::writeStatusNow() {
  // Set even when no status was given, which closes the encoding decision for good: later writes
  // skip init.
  wroteHeader_ = true;
  // Informational statuses went out when they were given.
  if (statusCode_ == 0 || informational(statusCode_)) co_return lib::Error{};
  co_return co_await w_->WriteHeader(statusCode_);
}

// For an ordinary response this only records the status; Write, ReadFrom or Close sends it once
// the encoding decision is made. Tunnels, informational statuses and streams go out here at once.
lib::async::Task<lib::Error> responseWriter::WriteHeader(int status) {
  statusCode_ = status;
  // A 206 body is a byte range of some representation, and encoding that piece would make its
  // Content-Range untrue.
  if (status == 206) disabled_ = true;
  lib::http::Header& h = w_->Header();
  if (!wroteHeader_ && !informational(status)) incremental_ = IsIncremental(h);
  if (status == 304 && !hasToken(h, "Vary", kAcceptEncodingToken)) h.Add("Vary", kAcceptEncodingToken);
  lib::Error err;
  if (isConnect_ && status >= 200 && status <= 299 && !wroteHeader_) {
    // A tunnel is never encoded.
    wroteHeader_ = true;
    err = co_await w_->WriteHeader(status);
  }
  // wroteHeader_ stays false here, so after a 103 the final 200 still gets its own encoding
  // decision.
  if (informational(status)) co_return co_await w_->WriteHeader(status);
  // Streams may send small pieces over a long time, so their encoding is decided without regard to
  // the minimum length.
  if (!wroteHeader_ && (incremental_ || isSSE(h.Get("Content-Type")))) {
    init();
    wroteHeader_ = true;
    err = co_await w_->WriteHeader(status);
  }
  if (!err && incremental_ && wroteHeader_) err = co_await lib::http::ResponseController(*w_).Flush();
  co_return err;
}

void responseWriter::setContentTypeFromSniff(std::span<const char> p) {
  lib::http::Header& h = w_->Header();
  if (!h.Get("Content-Type").empty()) return;
  // A field present with no values asks for no sniffing.
  if (h.Has("Content-Type") && h.Values("Content-Type").empty()) return;
  // Sniffing looks at no more than kSniffLen bytes, taken from the unencoded body; compressed
  // bytes would hide the type.
  const size_t n = std::min(p.size(), lib::http::kSniffLen);
  h.Set("Content-Type", lib::http::DetectContentType(std::string_view(p.data(), n)));
}

lib::async::Task<lib::Error> responseWriter::Write(std::span<const char> p) {
  if (p.empty()) co_return lib::Error{};
  if (isConnect_ && !wroteHeader_ && statusCode_ == 0) {
    if (lib::Error err = co_await WriteHeader(200)) co_return err;
  }
  if (!wroteHeader_ && statusCode_ == 0 && IsIncremental(w_->Header())) {
    // The type must be set before WriteHeader, which for an incremental response runs the matcher
    // and sends the headers.
    setContentTypeFromSniff(p);
    if (lib::Error err = co_await WriteHeader(200)) co_return err;
  }
  if (!wroteHeader_ && config_.MinLength > 0) {
    int64_t declared = 0;
    // With a minimum of 512, a first write of 100 bytes qualifies if Content-Length says 2000, but
    // not if no length is declared. Later writes don't reopen the question.
    if (static_cast<int64_t>(p.size()) > config_.MinLength ||
        (declaredLength(w_->Header(), declared) && declared > config_.MinLength)) {
      setContentTypeFromSniff(p);
      init();
    }
  }
  if (!wroteHeader_) {
    if (lib::Error err = co_await writeStatusNow()) co_return err;
  }
  lib::Error err;
  size_t n = 0;
  if (w_enc_) {
    lib::Result<size_t> r = co_await w_enc_->Write(p);
    if (r) n = *r;
    else err = r.error();
  } else {
    err = co_await w_->Write(p);
    if (!err) n = p.size();
  }
  if (n > 0) wroteBody_ = true;
  // An incremental response is flushed after each successful write, so the client needn't wait for
  // the encoder or the connection to fill a buffer.
  if (err || !incremental_) co_return err;
  co_return co_await FlushError();
}

lib::async::Task<lib::Result<int64_t>> responseWriter::ReadFrom(lib::http::Reader& src) {
  // Sends each chunk through Write, so the header decision and the incremental flush apply to it.
  // End of file is the normal end and gives the total; other errors are returned.
  auto copyThroughWrite = [this](lib::http::Reader& from, std::span<char> buf) -> lib::async::Task<lib::Result<int64_t>> {
    int64_t total = 0;
    while (true) {
      lib::Result<size_t> n = co_await from.Read(buf);
      if (!n) {
        if (lib::Is(n.error(), lib::ErrEOF())) co_return total;
        co_return n.error();
      }
      if (lib::Error err = co_await Write(buf.first(*n))) co_return err;
      total += static_cast<int64_t>(*n);
    }
  };
  if (incremental_ || (!wroteHeader_ && IsIncremental(w_->Header()))) {
    syncPool<copyBuffer>::Ptr buf = config_.copyBuffers().Get();
    lib::Result<int64_t> r = co_await copyThroughWrite(src, *buf);
    config_.copyBuffers().Put(std::move(buf));
    co_return r;
  }
  int64_t total = 0;
  if (!wroteHeader_ && config_.MinLength > 0) {
    std::array<char, kDecisionPrefix> small;
    limitedReader prefix(src, kDecisionPrefix);
    lib::Result<int64_t> n = co_await copyThroughWrite(prefix, small);
    if (!n) co_return n.error();
    total = *n;
    // A short prefix means the source has ended: a body of 300 bytes returns 300 here, already
    // written in full.
    if (*n < static_cast<int64_t>(kDecisionPrefix)) co_return total;
  }
  // After a full prefix the header is already settled, because Write did it; it can be pending
  // here only if MinLength is not above zero.
  if (!wroteHeader_) {
    if (lib::Error err = co_await writeStatusNow()) co_return err;
  }
  if (!w_enc_) {
    lib::Result<int64_t> n = co_await ResponseWriterWrapper::ReadFrom(src);
    if (!n) co_return n.error();
    if (*n > 0) wroteBody_ = true;
    // The prefix has already been written, so its bytes are added to the count.
    co_return total + *n;
  }
  // Encoding: every byte must pass through the compressor, so no sendfile.
  syncPool<copyBuffer>::Ptr buf = config_.copyBuffers().Get();
  // Errors are kept here instead of returned from the loop, so the buffer goes back to the pool on
  // every way out.
  lib::Error err;
  while (true) {
    lib::Result<size_t> n = co_await src.Read(*buf);
    if (!n) {
      if (!lib::Is(n.error(), lib::ErrEOF())) err = n.error();
      break;
    }
    lib::Result<size_t> wn = co_await w_enc_->Write(std::span<const char>(buf->data(), *n));
    if (!wn) {
      err = wn.error();
      break;
    }
    total += static_cast<int64_t>(*wn);
    if (*wn > 0) wroteBody_ = true;
  }
  config_.copyBuffers().Put(std::move(buf));
  if (err) co_return err;
  co_return total;
}

lib::async::Task<lib::Error> responseWriter::FlushError() {
  if (!wroteHeader_ && statusCode_ == 0 && IsIncremental(w_->Header())) {
    if (lib::Error err = co_await WriteHeader(200)) co_return err;
  }
  if (isConnect_ && !wroteHeader_ && statusCode_ == 0) {
    if (lib::Error err = co_await WriteHeader(200)) co_return err;
  }
  // Before the encoding decision there is nothing to send.
  if (!wroteHeader_) co_return lib::Error{};
  // The encoder is flushed first because its output lands in the wrapped writer, which the next
  // step then pushes on.
  if (w_enc_) {
    if (lib::Error err = co_await w_enc_->Flush()) co_return err;
  }
  co_return co_await lib::http::ResponseController(*w_).Flush();
}

lib::async::Task<lib::Error> responseWriter::Close() {
  if (!wroteHeader_) {
    int64_t declared = 0;
    // No body has passed, yet a declared length, as in an answer to HEAD, can still call for the
    // headers that an encoded body would have had.
    if (declaredLength(w_->Header(), declared) && declared > config_.MinLength) init();
    if (lib::Error err = co_await writeStatusNow()) {
      // The encoder goes back unused.
      if (w_enc_) {
        w_enc_->Reset(nullptr);
        pool_->Put(std::move(w_enc_));
      }
      co_return err;
    }
  }
  if (!w_enc_) co_return lib::Error{};
  lib::Error err;
  // The stream is finished only if body bytes went in; otherwise the coding's trailer would give a
  // bodiless response a body.
  if (wroteBody_) err = co_await w_enc_->Close();
  // Reset comes after Close, which still writes to the destination, and before Put, so that the
  // pooled encoder doesn't hold on to this response.
  w_enc_->Reset(nullptr);
  pool_->Put(std::move(w_enc_));
  co_return err;
}

}  // namespace ferni::fernihttp::encode
