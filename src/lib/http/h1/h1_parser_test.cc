/*
 * Checks the request head scanner, the head parser and the chunked decoder against literal wire
 * bytes. The head tests mostly go through Parse, which runs the scanner first and hands the parser
 * just the bytes the scanner measured, so one expected status covers both stages. The decoder
 * tests go through Decode, which plays the part of a connection receiving input in pieces. Several
 * tests shift one byte or one split point through a range of offsets, because a scan that works in
 * blocks can go wrong at a block's edge alone.
 */
#include "lib/http/h1/h1_parser.h"

#include <gtest/gtest.h>

namespace ferni::lib::http {
namespace {

struct Parsed {
  H1Error err;
  Request req;
  H1Framing framing;
};

// Scans and parses one head (the whole input must be one head).
Parsed Parse(std::string_view head, H1Limits limits = {}) {
  // When the scan fails, req and framing keep their initial state, so a test should look at err
  // before them.
  Parsed p;
  H1HeadScanner scanner;
  const auto state = scanner.Scan(head, limits);
  if (state == H1HeadScanner::State::kError) {
    p.err = scanner.Error();
    return p;
  }
  if (state != H1HeadScanner::State::kComplete) {
    // No expectation in these tests uses status -1, so a head that was left unfinished shows up as
    // a mismatch and not as a refusal.
    p.err = H1Error{-1, "incomplete"};
    return p;
  }
  p.err = ParseRequestHead(head.substr(0, scanner.HeadSize()), limits, p.req, p.framing);
  return p;
}

TEST(H1ParserTest, AcceptsValidHeads) {
  // Starts with an empty line, which is skipped, and repeats Content-Length with the same value,
  // which counts as one length of 5; differing values are refused in the next test.
  auto p = Parse("\r\nGET /a%20b/c?q=1&r HTTP/1.1\r\nHost: example.com:8080\r\nuser-agent: t\r\n"
                 "Accept: a\r\nAccept: b\r\nX-Empty:\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n");
  ASSERT_FALSE(p.err) << p.err.message;
  EXPECT_EQ(p.req.method, "GET");
  // The target is kept as it was sent, while url.path holds it with the escape decoded.
  EXPECT_EQ(p.req.request_uri, "/a%20b/c?q=1&r");
  EXPECT_EQ(p.req.url.path, "/a b/c");
  EXPECT_EQ(p.req.url.raw_query, "q=1&r");
  EXPECT_EQ(p.req.host, "example.com:8080");
  // Host is moved out of the fields into req.host, so code that walks the header does not meet it.
  EXPECT_FALSE(p.req.header.Has("Host"));
  EXPECT_EQ(p.req.header.Get("User-Agent"), "t");
  EXPECT_EQ(p.req.header.Values("Accept"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(p.req.header.Has("X-Empty"));
  EXPECT_EQ(p.req.content_length, 5);
  EXPECT_EQ(p.req.proto, "HTTP/1.1");
  EXPECT_TRUE(p.framing.keep_alive);

  // The coding name is matched without regard to case, and -1 stands for a body length that is not
  // known ahead.
  auto chunked = Parse("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_FALSE(chunked.err);
  EXPECT_TRUE(chunked.framing.chunked);
  EXPECT_TRUE(chunked.framing.expect_continue);
  EXPECT_EQ(chunked.req.content_length, -1);

  // A target in absolute form carries its own host, which wins over the Host field.
  auto abs = Parse("GET http://other.example/x?y HTTP/1.1\r\nHost: ignored\r\n\r\n");
  ASSERT_FALSE(abs.err);
  EXPECT_EQ(abs.req.host, "other.example");
  EXPECT_EQ(abs.req.url.scheme, "http");

  // HTTP/1.0 needs no Host field and does not keep the connection open unless asked.
  auto old = Parse("GET / HTTP/1.0\r\n\r\n");
  ASSERT_FALSE(old.err);
  EXPECT_FALSE(old.framing.keep_alive);
  EXPECT_TRUE(old.req.close);

  auto options = Parse("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_FALSE(options.err);
  EXPECT_EQ(options.req.url.path, "*");

  auto connect = Parse("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  ASSERT_FALSE(connect.err);
  EXPECT_EQ(connect.req.url.host, "example.com:443");

  // This is the request line that opens the HTTP/2 connection preface. It is accepted without a
  // Host and flagged, whereas "GET / HTTP/2.0" below gets 505.
  auto preface = Parse("PRI * HTTP/2.0\r\n\r\n");
  ASSERT_FALSE(preface.err);
  EXPECT_TRUE(preface.framing.h2_preface);
}

TEST(H1ParserTest, RefusesAmbiguousOrMalformedHeads) {
  struct Case {
    const char* name;
    std::string head;
    // The status tells the kinds of refusal apart: 501 for a lone unknown transfer coding, 505 for
    // the version, 417 for the expectation, 431 for size or count, and 400 for the rest.
    int status;
  };
  const std::string big_value(2000, 'v');
  std::string many_fields = "GET / HTTP/1.1\r\nHost: h\r\n";
  // With Host this makes 102 fields in 25 + 80 + 810 + 10 + 2 = 927 bytes. That stays under the
  // 1024 set below, so the refusal is about the number of fields and not their size.
  for (int i = 0; i < 101; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  const Case cases[] = {
      {"CL with TE", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"TE with CL", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"differing CL", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"CL list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\n", 400},
      {"signed CL", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\n", 400},
      {"hex CL", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x3\r\n\r\n", 400},
      {"overflowing CL", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"chunked, identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"repeated TE", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"identity TE", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"unknown TE", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"TE in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n  b\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost: h\r\nX : a\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400},
      {"bare LF in field", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35), 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Hosts in other cases", "GET / HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", 400},
      {"extra space", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
      {"too many fields", many_fields, 431},
      {"field too large", "GET / HTTP/1.1\r\nHost: h\r\nX: " + big_value + "\r\n\r\n", 431},
  };
  H1Limits limits;
  // Lowered so that the 2000-byte value is too large while the other heads fit.
  limits.max_header_bytes = 1024;
  for (const Case& c : cases) {
    auto p = Parse(c.head, limits);
    // Expecting the exact status also catches a head that is refused for the wrong kind of reason.
    EXPECT_EQ(p.err.status, c.status) << c.name << ": " << p.err.message;
  }
}

TEST(H1ParserTest, FieldLinesAreStoredCanonicalAndBadOnesSayWhy) {
  // The blanks around the first value, a tab among them, are trimmed. In names a letter is raised
  // at the start and after a hyphen but not after '_' or '.', so "x_y.z" becomes "X_y.z".
  auto p = Parse("GET / HTTP/1.1\r\nHost: h\r\nx-forwarded-FOR: \t1.2.3.4 \r\nAccept-Encoding: gzip\r\n"
                 "x_y.z: 1\r\n\r\n");
  ASSERT_FALSE(p.err) << p.err.message;
  const auto& fields = p.req.header.Fields();
  // Four field lines give three fields, because Host is not kept among them.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "X-Forwarded-For");
  EXPECT_EQ(fields[0].value, "1.2.3.4");
  EXPECT_EQ(fields[1].name, "Accept-Encoding");
  EXPECT_EQ(fields[2].name, "X_y.z");
  // The response writer's appendFields sends a field marked checked without validating it again,
  // so the mark has to mean that name and value were both judged.
  for (const auto& f : fields) EXPECT_TRUE(f.checked) << f.name;

  // Each bad line follows good ones, so that it is met midway through.
  const struct {
    // An owning string with an explicit length, since one of the lines holds a NUL that would end
    // a plain literal early.
    std::string line;
    std::string_view message;
  } cases[] = {
      {"X: a\r\n  b", "obsolete line folding"},
      {" X: a", "obsolete line folding"},
      {"X : a", "invalid header name"},
      {"X\x01Y: a", "invalid header name"},
      {"No colon", "malformed header line"},
      {"NoColon", "malformed header line"},
      {": a", "malformed header line"},
      {"X: a\rb", "invalid header value"},
      {"X: a long value with \x7f inside", "invalid header value"},
      {std::string("X: a\0b", 6), "invalid header value"},
  };
  for (const auto& c : cases) {
    // The good line after the bad one makes sure that the error is kept and not overwritten by a
    // later success.
    auto bad = Parse("GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n" + c.line + "\r\nY: z\r\n\r\n");
    EXPECT_EQ(bad.err.status, 400) << c.line;
    EXPECT_EQ(bad.err.message, c.message) << c.line;
  }
}

// Names are read in blocks too: a name is stored canonical, and a byte that
// cannot be in one is refused, wherever they fall, in names of any length.
TEST(H1ParserTest, NamesAreJudgedAtEveryOffset) {
  const std::string_view names[] = {"a", "A", "date", "DATE", "Content-Type", "content-TYPE", "x-forwarded-for",
                                    "X-Forwarded-Proto", "1abc", "x-1-y", "-lead", "a--b", "trail-", "Foo_Bar",
                                    "a.b~c!d", "Access-Control-Allow-Origin"};
  for (std::string_view name : names) {
    // A short and a long value change what lies behind the name in the same block, and with it
    // whether a full block can be read at all.
    for (const char* value : {"v", "a value long enough for a block or two after the name"}) {
      auto p = Parse("GET / HTTP/1.1\r\nHost: h\r\n" + std::string(name) + ": " + value + "\r\n\r\n");
      ASSERT_FALSE(p.err) << name << ": " << p.err.message;
      ASSERT_EQ(p.req.header.Fields().size(), 1u);
      // CanonicalHeaderKey serves as the reference, so the parser's own way of casing names must
      // agree with it byte for byte.
      EXPECT_EQ(p.req.header.Fields()[0].name, CanonicalHeaderKey(name));
      EXPECT_EQ(p.req.header.Get(name), value) << name;
    }
  }
  // ':' is left out on purpose: it would end the name early and leave a valid line.
  for (char bad : {' ', '"', '(', ',', '/', ';', '@', '[', '{', '\x01', '\x7f', '\x80', '\xff'}) {
    // Starts at 1 because a blank as the first byte would be reported as line folding, not as a
    // bad name. The names run from 5 to 23 bytes.
    for (std::size_t at = 1; at < 20; ++at) {
      std::string name = std::string(at, 'n') + bad + "ame";
      auto p = Parse("GET / HTTP/1.1\r\nHost: h\r\n" + name + ": a value long enough for a block\r\n\r\n");
      EXPECT_EQ(p.err.status, 400) << int(static_cast<unsigned char>(bad)) << " at " << at;
      EXPECT_EQ(p.err.message, "invalid header name") << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
}

// Values are scanned in blocks: a byte is judged the same wherever it falls
// in one, and in the tail after the last.
TEST(H1ParserTest, ValueBytesAreJudgedAtEveryOffset) {
  const struct {
    char byte;
    bool allowed;
  } bytes[] = {{'\0', false}, {'\x01', false}, {'\r', false}, {'\x1f', false}, {'\x7f', false},
               {'\t', true},  {' ', true},     {'~', true},   {'\x80', true}, {'\xff', true}};
  // Bytes from 0x80 up are allowed in values, though the test above refuses them in names; of the
  // control characters tried here just the tab passes.
  for (const auto& b : bytes) {
    for (std::size_t at = 1; at < 40; ++at) {  // (never at an end: blanks there are trimmed)
      // The value is 41 bytes long at every offset, so the position of the byte is the one thing
      // that changes.
      std::string value = std::string(at, 'v') + b.byte + std::string(40 - at, 'w');
      auto p = Parse("GET / HTTP/1.1\r\nHost: h\r\nX-Long-Value: " + value + "\r\nY: z\r\n\r\n");
      SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(b.byte)) << " at " << at);
      if (b.allowed) {
        ASSERT_FALSE(p.err) << p.err.message;
        EXPECT_EQ(p.req.header.Get("X-Long-Value"), value);
        // Finding the next field intact shows that the scan of the value stopped at its own line
        // end.
        EXPECT_EQ(p.req.header.Get("Y"), "z");
      } else {
        EXPECT_EQ(p.err.status, 400);
        EXPECT_EQ(p.err.message, "invalid header value");
      }
    }
  }
}

TEST(H1ParserTest, ScannerWorksAcrossPiecesAndBoundsTheHead) {
  // The head is 27 of these 31 bytes. NEXT stands for input that follows it and must not be
  // counted.
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\nNEXT";
  H1HeadScanner scanner;
  H1Limits limits;
  // One scanner sees ever longer prefixes. It reports an incomplete head up to n = 26, and from 27
  // on it must go on giving the same size, even when called again after completion.
  for (std::size_t n = 1; n < head.size(); ++n) {
    const auto s = scanner.Scan(std::string_view(head).substr(0, n), limits);
    if (n < head.size() - 4) {
      ASSERT_EQ(s, H1HeadScanner::State::kIncomplete) << n;
    } else {
      ASSERT_EQ(s, H1HeadScanner::State::kComplete) << n;
      EXPECT_EQ(scanner.HeadSize(), head.size() - 4);
    }
  }
  // The same in pieces of every size, with empty lines before the request
  // line (a few pass) and lines that straddle the scanner's blocks.
  const std::string led = "\r\n\r\n\r\nGET / HTTP/1.1\r\nX-A-Rather-Long-Name: " + std::string(37, 'v') + "\r\n\r\n";
  // The input is 85 bytes, so a step of 40 scans prefixes of 40, 80 and 85 bytes.
  for (std::size_t step = 1; step <= led.size(); ++step) {
    H1HeadScanner pieces;
    H1HeadScanner::State st = H1HeadScanner::State::kIncomplete;
    for (std::size_t n = step; st == H1HeadScanner::State::kIncomplete; n = std::min(n + step, led.size()))
      st = pieces.Scan(std::string_view(led).substr(0, n), limits);
    ASSERT_EQ(st, H1HeadScanner::State::kComplete) << step;
    // The size includes the empty lines in front, so dropping HeadSize bytes from a buffer also
    // removes them.
    EXPECT_EQ(pieces.HeadSize(), led.size());
  }
  std::string nine;
  // Three empty lines passed above; nine are over the bound.
  for (int i = 0; i < 9; ++i) nine += "\r\n";
  H1HeadScanner leading;
  EXPECT_EQ(leading.Scan(nine + "GET / HTTP/1.1\r\n\r\n", limits), H1HeadScanner::State::kError);
  EXPECT_EQ(leading.Error().message, "too many empty lines before request");
  // A line feed without its carriage return, in any block and at any place.
  for (std::size_t at = 16; at < 60; ++at) {
    std::string bare = "GET / HTTP/1.1\r\nX: " + std::string(60, 'v') + "\r\n\r\n";
    // Overwrites one byte between the first line's end and the middle of the value, where no
    // carriage return comes right before it, except at 16, where a whole CRLF does.
    bare[at] = '\n';
    H1HeadScanner scanner2;
    EXPECT_EQ(scanner2.Scan(bare, limits), H1HeadScanner::State::kError) << at;
    EXPECT_EQ(scanner2.Error().message, "bare LF in request head") << at;
  }

  // A head that never ends fails once it passes the limit.
  limits.max_header_bytes = 64;
  H1HeadScanner endless;
  // These 119 bytes hold no end of head. Over the limit of 64 the scanner must fail and not ask
  // for more, or a buffer could grow without bound.
  EXPECT_EQ(endless.Scan("GET / HTTP/1.1\r\nX: " + std::string(100, 'a'), limits), H1HeadScanner::State::kError);
  EXPECT_EQ(endless.Error().status, 431);
}

// Runs the decoder over input split into pieces of `step` bytes.
struct Decoded {
  std::string body;
  Header trailer;
  // Stays at this value if the input ends before the decoder has run once.
  ChunkedDecoder::State state = ChunkedDecoder::State::kNeedMore;
  std::string error;
};

// The limit of 256 bytes is what the trailer test below runs into. Each round first takes body
// bytes, then lets the decoder read framing, and adds input when neither can go on.
Decoded Decode(std::string_view input, std::size_t step) {
  H1Limits limits;
  limits.max_header_bytes = 256;
  ChunkedDecoder dec(limits);
  Decoded d;
  std::string pending;
  std::size_t fed = 0;
  for (;;) {
    // Body bytes do not pass through Decode: the caller takes up to DataRemaining bytes itself and
    // reports them with ConsumeData, which brings the decoder to the next framing.
    if (dec.DataRemaining() > 0 && !pending.empty()) {
      const std::size_t n = std::min<uint64_t>(dec.DataRemaining(), pending.size());
      d.body.append(pending, 0, n);
      pending.erase(0, n);
      dec.ConsumeData(n);
      continue;
    }
    if (!pending.empty() && dec.DataRemaining() == 0) {
      std::size_t consumed = 0;
      d.state = dec.Decode(pending, consumed, d.trailer);
      // What the decoder did not consume stays in front of the next piece, so a size line cut in
      // two is seen again as a whole.
      pending.erase(0, consumed);
      if (d.state == ChunkedDecoder::State::kDone || d.state == ChunkedDecoder::State::kError) break;
      // Data goes back to the top to be taken; a need for more falls through to the feeding below.
      if (d.state == ChunkedDecoder::State::kData) continue;
    }
    if (fed >= input.size()) break;
    // substr cuts the last piece at the end of the input, so fed may run past input.size() without
    // harm.
    pending.append(input.substr(fed, step));
    fed += step;
  }
  d.error = std::string(dec.ErrorText());
  return d;
}

TEST(ChunkedDecoderTest, DecodesInAnySplit) {
  // The third chunk has E = 14 bytes, " in" plus two CRLFs plus "chunks.", so line ends inside the
  // data must not be taken for framing. The second carries an extension, which is ignored.
  const std::string input = "4\r\nWiki\r\n5;name=\"v\"\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n";
  // A step of 1 splits every CRLF and size line, while 1000 hands over the whole input at once.
  for (std::size_t step : {1, 2, 3, 7, 1000}) {
    Decoded d = Decode(input, step);
    ASSERT_EQ(d.state, ChunkedDecoder::State::kDone) << step << " " << d.error;
    EXPECT_EQ(d.body, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(d.trailer.Get("X-Sum"), "1");
    EXPECT_EQ(d.trailer.Get("X-Other"), "2");
  }
}

TEST(ChunkedDecoderTest, RefusesMalformedCodings) {
  const char* bad[] = {
      "x\r\n",                             // not hex
      "\r\n",                              // no size
      "-1\r\n",                            // sign
      "10000000000000000\r\n",             // 17 digits
      "8000000000000000\r\n",              // beyond a signed 64-bit length
      "3\nabc\r\n0\r\n\r\n",               // bare LF after size
      "3\rabc",                            // bare CR
      "3\r\nabcX\r\n",                     // data not followed by CRLF
      "3\r\nabc\r\n0\r\nX: a\nY: b\r\n\r\n",  // bare LF in trailer
      "3\r\nabc\r\n0\r\n bad\r\n\r\n",     // folded trailer
  };
  for (const char* in : bad) {
    Decoded d = Decode(in, 1000);
    EXPECT_EQ(d.state, ChunkedDecoder::State::kError) << in;
  }
  // The trailer section is bounded.
  Decoded big = Decode("0\r\nX: " + std::string(400, 'a') + "\r\n\r\n", 1000);
  EXPECT_EQ(big.state, ChunkedDecoder::State::kError);
  // Extensions are bounded too.
  Decoded ext = Decode("1;" + std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n", 1000);
  EXPECT_EQ(ext.state, ChunkedDecoder::State::kError);
}

}  // namespace
}  // namespace ferni::lib::http
