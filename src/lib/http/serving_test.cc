// Tests of the serving helpers: sniffing, media types, ranges, conditional
// requests and ServeContent over a real connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "lib/fs/os_file.h"
#include "lib/http/h2/h2_test_util.h"
#include "lib/http/mime.h"
#include "lib/http/range.h"
#include "lib/http/serve_content.h"
#include "lib/http/sniff.h"
#include "lib/http/test_util.h"
#include "lib/time/http_date.h"

namespace ferni::lib::http {
namespace {

using testing::H2Client;
using testing::H2Response;
using testing::Handle;
using testing::RawClient;
using testing::TestServer;

// The outcome depends on the order of the checks in DetectContentType: "<htmlx" is no HTML tag
// because an x follows the name, so it falls through to plain text, while the three control bytes
// fit no signature and fail the text check too.
TEST(SniffTest, Signatures) {
  // Rows holding NUL bytes pass a length to std::string, since a bare literal would end at its
  // first NUL. The MP4 literal is split after \x18 because the f of ftyp would be read as another
  // hex digit; 0x18 is 24, the length of that whole row.
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {"  \n<HtMl><body>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A rest", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
      {std::string("wOFF\0\x01", 6), "font/woff"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
}

TEST(MimeTest, ExtensionsAndCharset) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".nosuchext"), "");
  // A false result means success: the type is registered and the next lookup finds it, with the
  // charset added because it is a text type. An extension without its leading dot is refused.
  EXPECT_FALSE(AddExtensionType(".ferni-test", "text/x-ferni"));
  EXPECT_EQ(TypeByExtension(".ferni-test"), "text/x-ferni; charset=utf-8");
  EXPECT_TRUE(AddExtensionType("noDot", "a/b"));
  EXPECT_EQ(PathExt("/a/b.tar.gz"), ".gz");
  // The dot belongs to a directory, so the last path element has no extension.
  EXPECT_EQ(PathExt("/a.b/c"), "");
}

TEST(RangeTest, Parse) {
  struct Case {
    const char* header;
    int64_t size;
    // Pairs of start and length, not first and last byte; compared only when parsing succeeds.
    std::vector<HTTPRange> want;
    bool fails;
  };
  // With a size of 10, "bytes=2-" becomes start 2 and length 8, and "bytes=-30" is cut to the
  // whole content. A range past the end is dropped while another one fits, so "20-30, 1-2" leaves
  // {1, 2}, but alone it is an error. An empty header is no error and yields no ranges.
  const Case cases[] = {
      {"", 10, {}, false},
      {"bytes=0-4", 10, {{0, 5}}, false},
      {"bytes=2-", 10, {{2, 8}}, false},
      {"bytes=-3", 10, {{7, 3}}, false},
      {"bytes=-30", 10, {{0, 10}}, false},
      {"bytes=5-100", 10, {{5, 5}}, false},
      {"bytes=0-0, 9-9", 10, {{0, 1}, {9, 1}}, false},
      {"bytes=20-30, 1-2", 10, {{1, 2}}, false},
      {"bytes=20-30", 10, {}, true},
      {"bytes=5-4", 10, {}, true},
      {"bytes=a-b", 10, {}, true},
      {"bits=0-1", 10, {}, true},
      {"bytes=--1", 10, {}, true},
      {"bytes=1", 10, {}, true},
  };
  for (const Case& c : cases) {
    auto r = ParseRange(c.header, c.size);
    EXPECT_EQ(!r.ok(), c.fails) << c.header;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.header;
    }
  }
  // A range that lies past the end can be told from bad syntax by its own error value.
  EXPECT_TRUE(Is(ParseRange("bytes=20-", 10).error(), ErrNoOverlap()));
  // The header names the last byte inclusively: 2 + 3 - 1 = 4.
  EXPECT_EQ((HTTPRange{2, 3}).ContentRange(10), "bytes 2-4/10");
}

// Serves a temporary file through ServeContent for the length of one test. A derived fixture
// passes other content to the constructor and inherits the server and handler unchanged.
class ServeContentTest : public ::testing::Test {
 protected:
  explicit ServeContentTest(std::string content = "0123456789abcdefghij") : content_(std::move(content)) {}
  void SetUp() override {
    char tmpl[] = "/tmp/ferni-serve-XXXXXX.txt";
    // The 4 is the length of ".txt", which mkstemps keeps while it replaces the six X's before it.
    const int fd = mkstemps(tmpl, 4);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
    ASSERT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    ::close(fd);
    // Comes after the file is written and path_ is set, as the handler opens path_ on each
    // request.
    server_ = std::make_unique<TestServer>(opts());
  }
  void TearDown() override {
    // The handler captures this and opens path_, so the server goes before the file does.
    server_.reset();
    std::remove(path_.c_str());
  }
  ServerOptions opts() {
    ServerOptions o;
    // Opening the file per request lets a later request see a file that was truncated in between.
    // The handle stays in the coroutine frame until ServeContent has finished reading.
    o.handler = Handle([this](ResponseWriter& w, Request& r) -> async::Task<void> {
      auto f = fs::OsFile::Open(path_);
      if (!f.ok()) co_return;
      // The tag has to be in the response header before ServeContent runs, which evaluates
      // If-Match and If-None-Match against it.
      if (r.url.path == "/tagged") w.Header().Set("Etag", "\"v1\"");
      co_await ServeContent(w, r, path_, modtime_, **f);
    });
    // Lets H2Client speak HTTP/2 without TLS to the same port that RawClient uses for HTTP/1.1.
    o.protocols.h2c = true;
    return o;
  }
  // Uses a new connection per call. extra holds complete header lines, each with its own CRLF,
  // because the CRLF appended after it ends the header block.
  std::optional<testing::RawResponse> Get(const std::string& target, const std::string& extra = "",
                                          const std::string& method = "GET") {
    RawClient c(server_->Port());
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n");
    // A HEAD response announces a length but sends no body, so the reader must be told not to wait
    // for one.
    return c.ReadResponse(method == "HEAD");
  }

  std::string content_;
  std::string path_;
  // Fixed rather than taken from the file, so that the dates in the conditional tests fall on a
  // known side of it.
  Time modtime_ = Time::FromUnix(1700000000);
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServeContentTest, WholeAndHead) {
  auto r = Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789abcdefghij");
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r->Get("Last-Modified"), FormatHTTPDate(modtime_));
  auto h = Get("/", "", "HEAD");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Get("Content-Length"), "20");
}

TEST_F(ServeContentTest, Ranges) {
  auto one = Get("/", "Range: bytes=2-5\r\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->body, "2345");
  EXPECT_EQ(one->Get("Content-Range"), "bytes 2-5/20");

  // Of 20 bytes, "-2" means the last two, 18 and 19.
  auto multi = Get("/", "Range: bytes=0-1,-2\r\n");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  const std::string ctype = multi->Get("Content-Type");
  ASSERT_EQ(ctype.rfind("multipart/byteranges; boundary=", 0), 0u);
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  // The boundary is taken from the response header, so the whole body can be compared exactly,
  // including that no CRLF precedes the first delimiter.
  EXPECT_EQ(multi->body, "--" + boundary + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                         "\r\n--" + boundary + "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij"
                         "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(multi->Get("Content-Length"), std::to_string(multi->body.size()));

  auto none = Get("/", "Range: bytes=50-\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 416);
  EXPECT_EQ(none->Get("Content-Range"), "bytes */20");

  // An If-Range that no longer matches serves the whole content.
  auto stale = Get("/", "Range: bytes=0-1\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  // The date equals Last-Modified, so the range is honoured.
  auto fresh = Get("/", "Range: bytes=0-1\r\nIf-Range: " + FormatHTTPDate(modtime_) + "\r\n");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 206);
}

TEST_F(ServeContentTest, Conditionals) {
  // 100 seconds after modtime_; the other date is well before it.
  const std::string later = FormatHTTPDate(Time::FromUnix(1700000100));
  const std::string earlier = FormatHTTPDate(Time::FromUnix(1600000000));
  struct Case {
    const char* target;
    std::string headers;
    std::string method;
    int status;
  };
  // A matching If-None-Match gives 304 for GET but 412 for POST. It compares weakly, so W/"v1"
  // matches "v1", whereas If-Match needs a strong match. In the row with If-Match "v1" and an
  // earlier If-Unmodified-Since, the date alone would give 412, but the matching tag makes it
  // irrelevant.
  const Case cases[] = {
      {"/", "If-Modified-Since: " + later + "\r\n", "GET", 304},
      {"/", "If-Modified-Since: " + earlier + "\r\n", "GET", 200},
      {"/", "If-Unmodified-Since: " + earlier + "\r\n", "GET", 412},
      {"/", "If-Unmodified-Since: " + later + "\r\n", "GET", 200},
      {"/tagged", "If-None-Match: \"v1\"\r\n", "GET", 304},
      {"/tagged", "If-None-Match: W/\"v1\"\r\n", "GET", 304},
      {"/tagged", "If-None-Match: \"v2\", \"v3\"\r\n", "GET", 200},
      {"/tagged", "If-None-Match: *\r\n", "POST", 412},
      {"/tagged", "If-Match: \"v2\"\r\n", "GET", 412},
      {"/tagged", "If-Match: W/\"v1\"\r\n", "GET", 412},  // weak tags never match strongly
      {"/tagged", "If-Match: \"v1\"\r\nIf-Unmodified-Since: " + earlier + "\r\n", "GET", 200},
      // If-None-Match wins over If-Modified-Since.
      {"/tagged", "If-None-Match: \"v2\"\r\nIf-Modified-Since: " + later + "\r\n", "GET", 200},
      // A list stops at the first thing that is not a tag.
      {"/tagged", "If-None-Match: \"v2\", \"v 1\", \"v1\"\r\n", "GET", 200},
      {"/tagged", "If-None-Match: \"v2\", \"v1\r\n", "GET", 200},
      {"/tagged", "If-None-Match: \"v2\" , W/\"v1\"\r\n", "GET", 304},
  };
  for (const Case& c : cases) {
    auto r = Get(c.target, c.headers, c.method);
    ASSERT_TRUE(r) << c.headers;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << c.headers;
    if (c.status == 304) {
      // A 304 has no body, so headers describing one must be absent.
      EXPECT_FALSE(r->Has("Content-Length"));
      EXPECT_FALSE(r->Has("Content-Type"));
      // Kept only when no entity tag identifies the content.
      EXPECT_EQ(r->Has("Last-Modified"), r->Get("Etag").empty()) << c.headers;
    } else if (c.status == 200) {
      EXPECT_TRUE(r->Has("Last-Modified"));
    }
  }
}

// Content of many HTTP/2 frames and write batches, read from the file as
// the frames go out.
class H2ServeContentTest : public ServeContentTest {
 protected:
  // pattern() is static because it runs before the base class, and so this object, is constructed.
  H2ServeContentTest() : ServeContentTest(pattern()) {}
  static std::string pattern() {
    std::string s(300000, '\0');
    // Letters step by 7, and i / 251 adds one more step every 251 bytes. The text then repeats
    // after 3263 bytes instead of 26, so a block sent from the wrong offset is likely to show up
    // in the comparison.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  }
};

TEST_F(H2ServeContentTest, WholeRangesAndHeadOverOneConnection) {
  H2Client c(server_->Port());
  // Several at once, so that their frames interleave.
  const int32_t whole = c.Request("GET", "/");
  // These 33621 bytes start just below 16384 and exceed two frames of that size, the HTTP/2
  // default limit.
  const int32_t one = c.Request("GET", "/", {{"range", "bytes=16380-50000"}});
  const int32_t multi = c.Request("GET", "/", {{"range", "bytes=0-9,299990-"}});
  const int32_t head = c.Request("HEAD", "/");
  ASSERT_TRUE(c.RunUntil([&] {
    return c.Response(whole).Ended() && c.Response(one).Ended() && c.Response(multi).Ended() &&
           c.Response(head).Ended();
  }));

  const H2Response& w = c.Response(whole);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("content-length"), std::to_string(content_.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size received, not 300000 bytes of
  // text.
  EXPECT_TRUE(w.body == content_) << w.body.size();

  const H2Response& o = c.Response(one);
  EXPECT_EQ(o.status, 206);
  EXPECT_EQ(o.Get("content-range"), "bytes 16380-50000/300000");
  EXPECT_TRUE(o.body == content_.substr(16380, 50000 - 16380 + 1)) << o.body.size();

  const H2Response& m = c.Response(multi);
  EXPECT_EQ(m.status, 206);
  const std::string ctype = m.Get("content-type");
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  const std::string part_type = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(m.body, "--" + boundary + "\r\nContent-Range: bytes 0-9/300000" + part_type + content_.substr(0, 10) +
                        "\r\n--" + boundary + "\r\nContent-Range: bytes 299990-299999/300000" + part_type +
                        content_.substr(299990) + "\r\n--" + boundary + "--\r\n");

  const H2Response& h = c.Response(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Get("content-length"), "300000");
  EXPECT_TRUE(h.body.empty());
}

TEST_F(H2ServeContentTest, FileThatShrinksResetsOnlyItsStream) {
  H2Client::Options small_window;
  // With a window of 16384 that is not reopened automatically, the server has to stop after that
  // many bytes, which leaves time to shorten the file in mid-response.
  small_window.window = 16384;
  small_window.manual_window = true;
  H2Client c(server_->Port(), small_window);
  const int32_t id = c.Request("GET", "/");
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).body.size() == 16384; }));
  // The rest is read once the window opens, and is no longer there.
  ASSERT_EQ(::truncate(path_.c_str(), 1000), 0);
  c.Consume(id, 16384);
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).Ended(); }));
  // The status and length have already gone out, so the failure can only be signalled by resetting
  // the stream.
  EXPECT_TRUE(c.Response(id).reset);
  EXPECT_EQ(c.Response(id).reset_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));

  // Sent on the same connection to show that it survived. The file now has 1000 bytes, which fit
  // in the window without another Consume.
  const int32_t next = c.Request("GET", "/");
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(next).Ended(); }));
  EXPECT_EQ(c.Response(next).status, 200);
  EXPECT_TRUE(c.Response(next).body == content_.substr(0, 1000));
}

}  // namespace
}  // namespace ferni::lib::http
