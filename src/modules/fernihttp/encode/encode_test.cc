/*
 * Runs the encode handler against an in-memory writer and checks what reaches the client: headers,
 * status, compressed bytes and flushes. Most handler tests load a module from JSON with
 * provisioned(), build a request with get(), and pass both to serve() along with a handler that is
 * often made by respond(). serve() drives the coroutine to its end and returns an Outcome holding
 * the recording writer, the handler's error and the If-None-Match the handler saw. Bodies are
 * decompressed again before they are compared, so the tests don't depend on exact compressed
 * bytes. Negotiation and content type checks are called directly, without a handler.
 */
#include "modules/fernihttp/encode/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/compress/test_util.h"
#include "modules/fernihttp/encode/gzip/gzip.h"
#include "modules/fernihttp/staticresp/test_util.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::encode {
namespace {

using ::testing::ElementsAreArray;
using testing::Generation;
using testing::MakeRequest;

// A platform writer with the flush and source-reading paths, recording
// what reaches it.
class recWriter final : public lib::http::ResponseWriter, public lib::http::Flusher, public lib::http::ReaderFrom {
 public:
  lib::http::Header& Header() override { return header; }
  lib::async::Task<lib::Error> WriteHeader(int code) override {
    // Every code is kept here, but status takes just the first one from 200 up: an informational
    // 103 followed by 200 gives statuses {103, 200} and status 200.
    statuses.push_back(code);
    if (code >= 200 && status == 0) status = code;
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override {
    // A body without WriteHeader implies 200, as with a real HTTP writer. statuses stays empty
    // then, which lets a test tell an implied status from a written one.
    if (status == 0) status = 200;
    body.append(data.data(), data.size());
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> Flush() override {
    // Recording the offset rather than a count lets a test cut the body at a flush and decode just
    // what the client had by then.
    flushed_at.push_back(body.size());
    co_return lib::Error{};
  }
  lib::async::Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override {
    if (status == 0) status = 200;
    ++read_froms;
    // The body may already hold bytes from earlier writes, so the result is the growth and not the
    // final size.
    const size_t before = body.size();
    if (lib::Error err = co_await lib::http::ReadAll(src, body)) co_return err;
    co_return static_cast<int64_t>(body.size() - before);
  }

  lib::http::Header header;
  int status = 0;
  std::vector<int> statuses;
  std::string body;
  std::vector<size_t> flushed_at;  // body size at each flush
  int read_froms = 0;
};

// Decodes until the input is used up and doesn't ask for the end of a frame, so a stream cut off
// at a flush yields the text sent up to there. A decoding error replaces the output with "!" and
// the error's name, which then shows up in the failed comparison.
std::string unzstd(std::string_view frame) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  std::string out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  char buf[16 * 1024];
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    const size_t rc = ZSTD_decompressStream(ds, &o, &in);
    if (ZSTD_isError(rc)) {
      out = std::string("!") + ZSTD_getErrorName(rc);
      break;
    }
    out.append(buf, o.pos);
  }
  ZSTD_freeDStream(ds);
  return out;
}

// Loads through the module loader, so defaults are filled in and validation runs as for real
// configuration. A load failure throws, which ends the test with the loader's message instead of a
// null pointer.
std::shared_ptr<Encode> provisioned(Generation& g, std::string_view json) {
  Result<std::shared_ptr<Module>> m = g.ctx().LoadModuleByID("http.handlers.encode", json);
  if (!m) throw std::runtime_error(m.error().message());
  return std::dynamic_pointer_cast<Encode>(*m);
}

// The empty string stands for a successful load.
std::string provisionError(std::string_view json) {
  Generation g;
  Result<std::shared_ptr<Module>> m = g.ctx().LoadModuleByID("http.handlers.encode", json);
  return m ? std::string() : m.error().message();
}

constexpr std::string_view kBothEncoders = R"({"encodings":{"gzip":{},"zstd":{}}})";

// Lives on the heap because the handler in serve() writes into it by reference and the recording
// writer must keep its address until the caller has looked at it.
struct Outcome {
  recWriter w;
  lib::Error err;
  std::string seen_if_none_match;
};

using NextFn = std::function<lib::async::Task<lib::Error>(lib::http::ResponseWriter&, lib::http::Request&)>;

// The request and next are parameters held by value, so both outlive the coroutine, which Run
// finishes before this function returns. The const_cast is there because ServeHTTP isn't callable
// on a const Encode.
std::unique_ptr<Outcome> serve(const Encode& e, lib::http::Request r, NextFn next) {
  auto out = std::make_unique<Outcome>();
  HandlerFunc h([&](lib::http::ResponseWriter& w, lib::http::Request& req) {
    // Copied before next runs, so it shows the field as the handler receives it, after any
    // rewriting by the encode handler.
    out->seen_if_none_match = std::string(req.header.Get("If-None-Match"));
    return next(w, req);
  });
  out->err = testing::Run(const_cast<Encode&>(e).ServeHTTP(out->w, r, h));
  return out;
}

// An empty accept leaves the field out altogether instead of sending it empty.
lib::http::Request get(std::string_view accept, std::string_view method = "GET") {
  lib::http::Request r = MakeRequest(method, "/");
  if (!accept.empty()) r.header.Add("Accept-Encoding", accept);
  return r;
}

// The result is sorted by quality, highest first, then by the preferred order, then by the
// client's order. "GZIP ; Q=0.5, br" gives br before gzip, since br has the implied quality 1.
// Zero and near-zero qualities drop a coding, while a malformed or out-of-range one keeps it. A q
// that follows another parameter has no effect, so "gzip;level=1;q=0" is still accepted.
TEST(AcceptedEncodings, Negotiation) {
  struct Case {
    // One entry per Accept-Encoding field line, not per coding.
    std::vector<std::string> values;
    std::vector<std::string> prefer;
    std::vector<std::string> want;
  };
  const std::vector<std::string> zg = {"zstd", "gzip"};
  const Case cases[] = {
      {{"gzip, zstd"}, zg, {"zstd", "gzip"}},
      {{"gzip;q=1, zstd;q=0.9"}, zg, {"gzip", "zstd"}},
      {{"gzip;q=0"}, zg, {}},
      {{"gzip;q=0.000001"}, zg, {}},
      {{"gzip;q=abc"}, zg, {"gzip"}},
      {{"gzip;q=2"}, zg, {"gzip"}},
      {{"gzip;q=-0.5"}, zg, {"gzip"}},
      {{"gzip;level=1;q=0"}, zg, {"gzip"}},
      {{"GZIP ; Q=0.5, br"}, zg, {"br", "gzip"}},
      {{"*"}, zg, {"*"}},
      // Names not preferred keep the client's order behind preferred ones.
      {{"identity, br, gzip"}, zg, {"gzip", "identity", "br"}},
      // Every field line counts; empty names are skipped, nothing is merged.
      {{"br;q=0.5", " , gzip;q=0.5", "gzip"}, {"gzip", "br"}, {"gzip", "gzip", "br"}},
      // Qualities closer than 0.00001 count as equal.
      {{"gzip;q=0.500001, zstd;q=0.5"}, zg, {"zstd", "gzip"}},
      {{}, zg, {}},
  };
  // One list for all: each call leaves only its own codings in it.
  std::vector<std::string> got;
  for (const Case& c : cases) {
    lib::http::Request r = MakeRequest("GET", "/");
    for (const std::string& v : c.values) r.header.Add("Accept-Encoding", v);
    AcceptedEncodings(r, c.prefer, got);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << lib::Join(c.values, " | ");
  }
  // A WebSocket handshake keeps only identity.
  lib::http::Request ws = MakeRequest("GET", "/");
  // identity has the lowest quality here, 0.5 against an implied 1 for the others, and is still
  // the one that remains.
  ws.header.Add("Accept-Encoding", "gzip, identity;q=0.5, zstd");
  ws.header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  AcceptedEncodings(ws, zg, got);
  EXPECT_THAT(got, ElementsAreArray({"identity"}));
}

// The type compares without regard to case and may be followed by blanks and parameters, but it
// must match in full: neither a longer name nor a mere prefix counts.
TEST(IsSSE, Forms) {
  EXPECT_TRUE(isSSE("text/event-stream"));
  EXPECT_TRUE(isSSE("Text/Event-Stream \t; charset=utf-8"));
  EXPECT_FALSE(isSSE("text/event-streams"));
  EXPECT_FALSE(isSSE("text/event"));
  EXPECT_FALSE(isSSE(""));
}

TEST(Encode, ProvisionDefaultsAndErrors) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, kBothEncoders);
  // The JSON names gzip first and has no "prefer", so this order comes from provisioning and not
  // from the configuration.
  EXPECT_THAT(e->Prefer, ElementsAreArray({"zstd", "gzip"}));
  EXPECT_EQ(e->MinLength, 512);
  // Must hold before the checks below dereference the matcher; the configuration gave none, so
  // this is the default one.
  ASSERT_TRUE(e->Matcher);
  lib::http::Header h{{"Content-Type", "text/html; charset=utf-8"}};
  EXPECT_TRUE(e->Matcher->Match(200, h));
  h.Set("Content-Type", "image/png");
  EXPECT_FALSE(e->Matcher->Match(200, h));
  h.Set("Content-Type", "image/svg+xml");
  // Status 0 is what a matcher gets when the handler never called WriteHeader; the default matcher
  // has to accept it too.
  EXPECT_TRUE(e->Matcher->Match(0, h));

  struct Case {
    std::string json;
    std::string want;  // "" when it loads
  };
  // The gzip levels sit on both sides of the limits: 10 and -4 fail, while -3 is the lowest that
  // loads.
  const Case cases[] = {
      {R"({"encodings":{"gzip":{}},"prefer":["br"]})", "encoding br not enabled"},
      {R"({"encodings":{"gzip":{}},"prefer":["gzip","gzip"]})", "encoding gzip is duplicated in prefer"},
      {R"({"encodings":{"gzip":{"level":10}}})", "quality too high; must be <= 9"},
      {R"({"encodings":{"gzip":{"level":-4}}})", "quality too low; must be >= -3"},
      {R"({"encodings":{"gzip":{"level":-3}}})", ""},
      {R"({"encodings":{"zstd":{"level":"fast"}}})",
       "unexpected compression level, use one of 'fastest', 'better', 'best', 'default'"},
      {R"({"encodings":{"br":{}}})", "unknown module: http.encoders.br"},
      {R"({"minimum_length":-1})", "minimum_length must not be negative: -1"},
      {R"({"minimum_length":1})", ""},
  };
  for (const Case& c : cases) {
    // Each configuration gets its own Generation, so a failed load leaves nothing behind for the
    // next case. Errors are matched by substring, which leaves room for context added by the
    // loader.
    const std::string got = provisionError(c.json);
    if (c.want.empty()) EXPECT_EQ(got, "") << c.json;
    else EXPECT_THAT(got, ::testing::HasSubstr(c.want)) << c.json;
  }
}

// What a handler does before returning.
struct Step {
  int status = 0;  // WriteHeader first when not 0
  std::vector<std::pair<std::string, std::string>> fields;
  // With 0 there is no Write call at all, which differs from an empty write.
  size_t body = 0;  // bytes written (one Write)
};

NextFn respond(Step s) {
  // The coroutine reads s from the lambda object, not from its own frame, so the NextFn must live
  // until the task is done. serve() sees to that by keeping it as a parameter.
  return [s](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
    // Fields go in before WriteHeader, because the choice to encode is made from the header as it
    // stands then.
    for (const auto& [k, v] : s.fields) w.Header().Set(k, v);
    if (s.status) {
      if (lib::Error err = co_await w.WriteHeader(s.status)) co_return err;
    }
    if (s.body) {
      std::string data(s.body, 'x');
      // Every seventh byte is replaced, for example index 7 by 'h' and index 28 by 'c' (28 % 26 =
      // 2). The body stays plain lowercase text, so it compresses well and is sniffed as text when
      // no type is set.
      for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
      co_return co_await w.WriteString(data);
    }
    co_return lib::Error{};
  };
}

// Vary depends on whether the response could have been encoded, not on whether it was: "*" or no
// accepted coding still sets it, while a short body, an image or no-transform doesn't. The minimum
// of 512 must be exceeded, so 512 bytes stay plain and 513 are compressed. A declared length of
// 600 is enough even if the first write has 10 bytes, and event streams ignore the minimum.
TEST(Encode, WhichResponsesAreEncoded) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, kBothEncoders);
  const std::pair<std::string, std::string> html = {"Content-Type", "text/html"};
  struct Case {
    std::string name;
    std::string accept;
    Step step;
    std::string method = "GET";
    std::string encoding;  // expected Content-Encoding
    // True when Vary must name Accept-Encoding; false means the field must be absent.
    bool vary = false;
  };
  const Case cases[] = {
      {"first write of exactly the minimum", "gzip", {.status = 200, .fields = {html}, .body = 512}, "GET", "", false},
      {"first write above the minimum", "gzip", {.status = 200, .fields = {html}, .body = 513}, "GET", "gzip", true},
      {"short write, long declared length", "gzip", {.fields = {html, {"Content-Length", "600"}}, .body = 10}, "GET",
       "gzip", true},
      {"zstd preferred on a tie", "gzip, zstd", {.fields = {html}, .body = 2000}, "GET", "zstd", true},
      {"client quality wins", "gzip;q=1, zstd;q=0.9", {.fields = {html}, .body = 2000}, "GET", "gzip", true},
      {"already encoded", "gzip", {.fields = {html, {"Content-Encoding", "br"}}, .body = 2000}, "GET", "br", false},
      {"no-transform", "gzip", {.fields = {html, {"Cache-Control", "public, No-Transform"}}, .body = 2000}, "GET", "",
       false},
      {"type not compressible", "gzip", {.fields = {{"Content-Type", "image/png"}}, .body = 2000}, "GET", "", false},
      {"type sniffed from the body", "gzip", {.body = 2000}, "GET", "gzip", true},
      {"only *", "*", {.fields = {html}, .body = 2000}, "GET", "", true},
      {"nothing accepted", "", {.fields = {html}, .body = 2000}, "GET", "", true},
      {"partial content", "gzip", {.status = 206, .fields = {html}, .body = 2000}, "GET", "", false},
      {"not modified", "gzip", {.status = 304, .fields = {html}}, "GET", "", true},
      {"no content", "gzip", {.status = 204, .fields = {html}}, "GET", "", false},
      {"tunnel", "gzip", {.status = 200, .fields = {html}, .body = 2000}, "CONNECT", "", false},
      {"event stream, short", "gzip",
       {.status = 200, .fields = {{"Content-Type", "text/event-stream; charset=utf-8"}}, .body = 5}, "GET", "gzip",
       true},
      {"head with a declared length", "gzip",
       {.status = 200, .fields = {html, {"Content-Length", "10000"}, {"Accept-Ranges", "bytes"}}}, "HEAD", "gzip",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = serve(*e, get(c.accept, c.method), respond(c.step));
    ASSERT_FALSE(o->err);
    const lib::http::Header& h = o->w.header;
    EXPECT_EQ(h.Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(h.Get("Vary"), c.vary ? "Accept-Encoding" : "");
    // A step without a status but with a body expects the implied 200.
    EXPECT_EQ(o->w.status, c.step.status ? c.step.status : (c.step.body ? 200 : 0));
    // In this table br is a coding set by the handler itself, so the length and range fields
    // aren't expected to be removed for it.
    const bool encodedHere = !c.encoding.empty() && c.encoding != "br";
    if (encodedHere) {
      // The declared length and byte ranges describe the plain body and would be wrong for the
      // compressed one.
      EXPECT_EQ(h.Get("Content-Length"), "");
      EXPECT_EQ(h.Get("Accept-Ranges"), "");
    }
    // For HEAD, 204 and 304 not even the compressor's own header or trailer bytes may be written,
    // though HEAD still announces gzip.
    if (c.step.body == 0) {
      EXPECT_EQ(o->w.body, "");
    } else if (c.encoding == "gzip") {
      EXPECT_EQ(lib::compress::testing::Gunzip(o->w.body).size(), c.step.body);
    } else if (c.encoding == "zstd") {
      EXPECT_EQ(unzstd(o->w.body).size(), c.step.body);
    } else {
      EXPECT_EQ(o->w.body.size(), c.step.body);
    }
  }
}

// The list allows just 200. The first handler writes its body without WriteHeader, so the matcher
// sees 0 and the response stays plain, although the client gets a 200; the second one states 200
// and is encoded.
TEST(Encode, StatusListMatcherSeesZeroWithoutWriteHeader) {
  Generation g;
  std::shared_ptr<Encode> e =
      provisioned(g, R"({"encodings":{"gzip":{}},"match":{"status_code":[200],"headers":{"Content-Type":["text/*"]}}})");
  auto implicit = serve(*e, get("gzip"), respond({.fields = {{"Content-Type", "text/plain"}}, .body = 2000}));
  EXPECT_EQ(implicit->w.header.Get("Content-Encoding"), "");
  auto explicit_ = serve(*e, get("gzip"), respond({.status = 200, .fields = {{"Content-Type", "text/plain"}}, .body = 2000}));
  EXPECT_EQ(explicit_->w.header.Get("Content-Encoding"), "gzip");
}

TEST(Encode, EntityTags) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, kBothEncoders);
  struct Case {
    std::string etag, want;
  };
  // A strong tag takes the coding's name inside its quotes, because the compressed bytes differ; a
  // weak tag promises no byte equality and stays as it is. A tag without quotes gains the suffix
  // along with a closing quote.
  const Case cases[] = {{R"("abc")", R"("abc-gzip")"}, {R"(W/"abc")", R"(W/"abc")"}, {"abc", R"(abc-gzip")"}};
  for (const Case& c : cases) {
    auto o = serve(*e, get("gzip"), respond({.fields = {{"Content-Type", "text/css"}, {"Etag", c.etag}}, .body = 600}));
    EXPECT_EQ(o->w.header.Get("Etag"), c.want) << c.etag;
  }
  // The suffix is taken off the request's tags before the next handler
  // compares them; several field lines become one.
  lib::http::Request r = get("gzip");
  r.header.Add("If-None-Match", R"("abc-gzip", "def")");
  r.header.Add("If-None-Match", R"(W/"x-gzip")");
  auto o = serve(*e, std::move(r), respond({.status = 304}));
  EXPECT_EQ(o->seen_if_none_match, R"("abc", "def", W/"x")");
  EXPECT_EQ(o->w.header.Get("Vary"), "Accept-Encoding");
  // Without a negotiated coding the field is left alone.
  lib::http::Request plain = get("");
  plain.header.Add("If-None-Match", R"("abc-gzip")");
  // The tag keeps its -gzip ending here, as no coding was chosen for this request.
  EXPECT_EQ(serve(*e, std::move(plain), respond({.status = 304}))->seen_if_none_match, R"("abc-gzip")");
}

TEST(Encode, IncrementalResponsesFlushEveryWrite) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, kBothEncoders);
  auto o = serve(*e, get("gzip"), [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
    // This field lifts the length minimum: each write below has 11 bytes, far under 512, and the
    // response is still gzip.
    w.Header().Set("Incremental", "?1");
    (void)co_await w.WriteString("data: one\n\n");
    (void)co_await w.WriteString("data: two\n\n");
    co_return lib::Error{};
  });
  EXPECT_EQ(o->w.header.Get("Content-Encoding"), "gzip");
  // Sniffed before the header went, then every write reached the client.
  EXPECT_EQ(o->w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // At least one flush per write; the test leaves open whether closing the stream adds another.
  ASSERT_GE(o->w.flushed_at.size(), 2u);
  EXPECT_EQ(lib::compress::testing::Gunzip(o->w.body), "data: one\n\ndata: two\n\n");
}

TEST(Encode, FlushBeforeTheDecisionSendsNothing) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, kBothEncoders);
  auto o = serve(*e, get("zstd"), [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
    w.Header().Set("Content-Type", "text/plain");
    // The handler gets the encode handler's wrapper, so flushing has to be looked up as a
    // capability of it.
    auto* f = lib::http::FindCapability<lib::http::Flusher>(w);
    (void)co_await f->Flush();
    (void)co_await w.WriteString(std::string(1000, 'a'));
    (void)co_await f->Flush();
    co_return co_await w.WriteString(std::string(1000, 'b'));
  });
  // Just the second Flush shows up. The first came before any body byte, when it was still open
  // whether to encode, and passing it on would have sent the header too early.
  ASSERT_EQ(o->w.flushed_at.size(), 1u);
  // The flush pushed the first part through the compressor.
  EXPECT_EQ(unzstd(o->w.body.substr(0, o->w.flushed_at[0])), std::string(1000, 'a'));
  // The second part was never flushed by the handler, so it arrives when the stream is closed, and
  // both parts form one continuous stream.
  EXPECT_EQ(unzstd(o->w.body), std::string(1000, 'a') + std::string(1000, 'b'));
}

TEST(Encode, HandlerErrorLeavesTheResponseAlone) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, kBothEncoders);
  auto o = serve(*e, get("gzip"), [](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
    w.Header().Set("Content-Type", "text/html");
    // Type and length would both qualify for encoding, so the untouched header below is due to the
    // error alone.
    w.Header().Set("Content-Length", "5000");
    co_return lib::Error("boom");
  });
  EXPECT_EQ(o->err.message(), "boom");
  EXPECT_EQ(o->w.header.Get("Content-Encoding"), "");
  // With no status sent, whoever receives the error can still write a response of its own.
  EXPECT_TRUE(o->w.statuses.empty());
}

// A body source of a known size, read in pieces.
class pieceReader final : public lib::http::Reader {
 public:
  explicit pieceReader(std::string data) : data_(std::move(data)) {}
  // Hands out at most 3000 bytes a call, so 100,000 bytes take many reads. The end is reported by
  // a call of its own, never together with data.
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) co_return lib::ErrEOF();
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t{3000}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Copying from a reader must not bypass the compressor when the response is encoded, yet should
// still use the underlying writer's own ReadFrom when it isn't.
TEST(Encode, ReadFromGoesThroughTheEncoderOnlyWhenEncoding) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, kBothEncoders);
  std::string data(100'000, '\0');
  // 7919 leaves 15 modulo 26, so the letters run a, p, e and so on through the whole alphabet and
  // repeat every 26 bytes.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  for (std::string type : {"text/plain", "image/png"}) {
    SCOPED_TRACE(type);
    int64_t copied = 0;
    auto o = serve(*e, get("gzip"), [&](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
      w.Header().Set("Content-Type", type);
      // A first read of 512 bytes alone is not "longer than" the minimum.
      w.Header().Set("Content-Length", std::to_string(data.size()));
      auto* rf = lib::http::FindCapability<lib::http::ReaderFrom>(w);
      pieceReader src(data);
      lib::Result<int64_t> n = co_await rf->ReadFrom(src);
      if (!n) co_return n.error();
      copied = *n;
      co_return lib::Error{};
    });
    ASSERT_FALSE(o->err);
    // The count is of source bytes, including those read ahead for the decision, and not of
    // compressed bytes.
    EXPECT_EQ(copied, static_cast<int64_t>(data.size()));
    if (type == "text/plain") {
      // Compressed output arrives through Write, so the recording writer's ReadFrom stays unused.
      EXPECT_EQ(o->w.read_froms, 0);
      EXPECT_EQ(lib::compress::testing::Gunzip(o->w.body), data);
    } else {
      // The first 512 bytes decided; the rest took the writer's own path.
      EXPECT_EQ(o->w.read_froms, 1);
      EXPECT_EQ(o->w.body, data);
    }
  }
}

// An encoding that counts the encoders it makes.
std::atomic<int> g_made{0};
class countingGzip final : public gzip::Gzip {
 public:
  // Its own module ID and its own coding name keep it apart from the real gzip module, while the
  // output is still gzip.
  ModuleInfo FerniModule() const override { return MakeModuleInfo<countingGzip>("http.encoders.counting"); }
  std::string_view AcceptEncoding() const override { return "counting"; }
  std::unique_ptr<Encoder> NewEncoder() const override {
    ++g_made;
    // The level comes from the inherited Provision, so an unset one has become kDefaultLevel by
    // now.
    return Gzip::NewEncoder();
  }
};
FERNI_JSON_FIELDS(countingGzip, (Level, "level", omitempty));
FERNI_REGISTER_MODULE(countingGzip);

TEST(Encode, EncodersAreReusedAcrossResponses) {
  Generation g;
  std::shared_ptr<Encode> e = provisioned(g, R"({"encodings":{"counting":{}}})");
  // Cleared after loading, so that just encoders made while serving are counted.
  g_made = 0;
  for (int i = 0; i < 5; i++) {
    auto o = serve(*e, get("counting"), respond({.fields = {{"Content-Type", "text/plain"}}, .body = 4000}));
    EXPECT_EQ(o->w.header.Get("Content-Encoding"), "counting");
    // Decoding in every round also shows that a reused encoder carries nothing over from the
    // response before.
    EXPECT_EQ(lib::compress::testing::Gunzip(o->w.body).size(), 4000u);
  }
  // The responses run one after another, so a single encoder, given back after each, serves all
  // five.
  EXPECT_EQ(g_made.load(), 1);
}

}  // namespace
}  // namespace ferni::fernihttp::encode
