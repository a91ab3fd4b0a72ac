/*
 * Runs an HTTP/2 server inside the test process and checks, over loopback sockets, what its
 * clients receive. A coroutine handler goes into ServerOptions, TestServer serves it on a port,
 * and H2Client plays the ordinary peer, while RawH2 and hand-built frames play peers that break
 * the rules or stall. Handlers report back through response headers or through locals captured by
 * reference; those locals are declared ahead of the server, so they are destroyed after it. Where
 * a test needs other limits, it installs a new "h2" protocol handler before its first client
 * connects. File leaks are looked for in the process's own descriptor table.
 */
#include "lib/http/h2/h2_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/event.h"
#include "lib/async/timer.h"
#include "lib/crypto/test_util.h"
#include "lib/fs/os_file.h"
#include "lib/http/errors.h"
#include "lib/http/h2/h2_test_util.h"
#include "lib/http/serve_content.h"
#include "lib/http/tcp_listener.h"
#include "lib/net/tcp_conn.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http {
namespace {

using testing::Fields;
using testing::H2Client;
using testing::H2Response;
using testing::Handle;
using testing::TestServer;
using namespace std::chrono_literals;

// Cleartext HTTP/2 is switched on here and the other options keep their defaults, so a test that
// needs timeouts or header limits changes the returned value before handing it to TestServer.
ServerOptions H2c(std::shared_ptr<Handler> h) {
  ServerOptions o;
  o.handler = std::move(h);
  o.protocols.h2c = true;
  return o;
}

// The request as the handler saw it, in response headers; the body echoed.
std::shared_ptr<Handler> Echo() {
  // The body is read to its end before the fields are set, because request trailers follow the
  // body and r.trailer can only be complete then. The fields in turn must be set before
  // WriteString, which may send the head.
  return Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string body;
    Error err = co_await ReadAll(*r.body, body);
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Proto", r.proto);
    w.Header().Set("X-URI", r.request_uri);
    w.Header().Set("X-Path", r.url.path);
    w.Header().Set("X-Host", r.host);
    w.Header().Set("X-Has-Host", r.header.Has("Host") ? "yes" : "no");
    w.Header().Set("X-Cookie", std::string(r.header.Get("Cookie")));
    w.Header().Set("X-Length", std::to_string(r.content_length));
    w.Header().Set("X-Err", err ? err.message() : "");
    w.Header().Set("X-Trailer", std::string(r.trailer.Get("X-T")));
    co_await w.WriteString(body);
  });
}

// The target "/a%2Fb?x=1" must survive twice: unchanged as the request URI, and with the escape
// decoded and the query cut off as the path "/a/b". HTTP/2 lets a client split its cookies over
// several fields, and the handler must see them joined again as "a=1; b=2".
TEST(H2ServerTest, ServesRequestsOverPriorKnowledge) {
  TestServer srv(H2c(Echo()));
  H2Client c(srv.Port());
  H2Response get = c.Fetch("GET", "/a%2Fb?x=1", {{"cookie", "a=1"}, {"cookie", "b=2"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Get("x-proto"), "HTTP/2.0");
  EXPECT_EQ(get.Get("x-uri"), "/a%2Fb?x=1");
  EXPECT_EQ(get.Get("x-path"), "/a/b");
  EXPECT_EQ(get.Get("x-host"), "example.com");
  // The authority reaches the handler as r.host alone; it is not copied into the header map under
  // Host.
  EXPECT_EQ(get.Get("x-has-host"), "no");
  EXPECT_EQ(get.Get("x-cookie"), "a=1; b=2");
  EXPECT_EQ(get.Get("x-length"), "0");
  // A handler that finishes with nothing flushed leaves the length known, so even an empty body is
  // announced, as 0.
  EXPECT_EQ(get.Get("content-length"), "0");
  EXPECT_FALSE(get.Get("date").empty());

  // Bodies larger than a frame, a window and the write buffer, with and
  // without a declared length; several streams at once on one connection.
  const std::string big(300000, 'b');
  // Both requests are issued before the client runs, so their streams overlap. HTTP/2 windows
  // start at 65535 bytes and frames at 16384, so 300000 bytes pass only if window updates flow in
  // both directions and neither stream blocks the other.
  const int32_t sized = c.Request("POST", "/sized", {{"content-length", std::to_string(big.size())}}, big);
  const int32_t open = c.Request("PUT", "/open", {}, std::string("small"));
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(sized).Ended() && c.Response(open).Ended(); }));
  EXPECT_EQ(c.Response(sized).body, big);
  EXPECT_EQ(c.Response(sized).Get("x-length"), std::to_string(big.size()));
  EXPECT_EQ(c.Response(sized).Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(c.Response(open).body, "small");
  // A request without a declared length is reported as -1, to tell it from a body declared empty.
  // Its five-byte response still gets a content-length, since the handler ends before anything had
  // to be sent.
  EXPECT_EQ(c.Response(open).Get("x-length"), "-1");
  EXPECT_EQ(c.Response(open).Get("content-length"), "5");
}

// HTTP/2 forbids connection-specific fields, yet a handler written for HTTP/1 may set them. They
// have to be dropped on the way out, since a client would treat a response that carries them as
// malformed, and the rest of the head must arrive unharmed.
TEST(H2ServerTest, ResponseFieldsGoOutLowercaseWithoutConnectionFields) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    Header& h = w.Header();
    h.Set("Cache-Control", "max-age=60");
    h.Set("Etag", "\"v1\"");
    h.Set("X-Custom-Field", "custom");
    h.Add("Set-Cookie", "a=1");
    h.Add("Set-Cookie", "b=2");
    h.Set("Connection", "close");
    h.Set("Transfer-Encoding", "chunked");
    co_await w.WriteString("hello");
  })));
  H2Client c(srv.Port());
  H2Response r = c.Fetch("GET", "/", {});
  ASSERT_EQ(r.status, 200);
  // The client's session refuses a response with an uppercase name.
  for (const auto& [name, value] : r.headers)
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) << name;
  EXPECT_EQ(r.Get("cache-control"), "max-age=60");
  EXPECT_EQ(r.Get("etag"), "\"v1\"");
  EXPECT_EQ(r.Get("x-custom-field"), "custom");
  // Repeated Set-Cookie fields stay separate: joining them with a comma would spoil cookies, whose
  // attributes may contain commas themselves.
  EXPECT_EQ(r.headers.count("set-cookie"), 2u);
  EXPECT_EQ(r.headers.count("connection"), 0u);
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r.Get("content-length"), "5");
  EXPECT_FALSE(r.Get("date").empty());
}

TEST(H2ServerTest, RepeatedHeadsDecodeRightAsTheTableChanges) {
  // Each path answers with its own value; long values push the earlier
  // fields out of the table, and the client shrinks and regrows its table.
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    const std::string& p = r.url.path;
    // The last character of the path fills the long value, so "/big2" answers with 1500 times '2',
    // and a table entry mistaken for another one shows up as a wrong value. HPACK charges name,
    // value and 32 bytes for an entry: 3 + 1500 + 32 = 1535. Two such entries fit the default
    // table of 4096, while a third would need 4605 and evicts older ones.
    w.Header().Set("X-V", p.starts_with("/big") ? std::string(1500, p.back()) : p);
    w.Header().Set("Cache-Control", "no-store");
    co_await w.WriteString("ok");
  })));
  H2Client c(srv.Port());
  // The order is the test. A path repeated at once can be served from the table, one that returns
  // after the "/big" paths may have been evicted, and an entry like "@0" resizes the table instead
  // of fetching. Near the end "@0" and "@4096" follow each other with no request between, so the
  // server must still empty its table although the final size equals the old one.
  const std::vector<std::string> paths = {"/a",    "/a", "/b", "/a", "/big1", "/a",    "/a", "/big2", "/big3",
                                          "/b",    "/a", "/a", "@0", "/a",    "/a",    "/b", "@4096", "/a",
                                          "/a",    "@0", "@4096", "/a", "/big4", "/big4", "/a", "/a"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    SCOPED_TRACE(std::to_string(i) + " " + p);
    if (p[0] == '@') {
      // The digits after '@' are the new size, so "@4096" gives 4096.
      c.SetHeaderTableSize(static_cast<uint32_t>(std::stoul(p.substr(1))));
      continue;
    }
    H2Response r = c.Fetch("GET", p, {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("x-v"), p.starts_with("/big") ? std::string(1500, p.back()) : p);
    EXPECT_EQ(r.Get("cache-control"), "no-store");
    EXPECT_EQ(r.body, "ok");
    // Both ends share one compression state for the whole connection, so a single decoding error
    // is fatal to it. Checking after every fetch pins the failure to the path that caused it.
    ASSERT_FALSE(c.Closed());
  }
}

// A server may keep the last encoded head and send it again when the next response would produce
// the same one. The cases here differ from "/same" in exactly one input, such as status, length,
// interim head, method or sniffed type, so that a comparison which forgets that input sends a
// wrong head.
TEST(H2ServerTest, AHeadIsSentAgainOnlyWhenEverythingItIsMadeFromRepeats) {
  // "/same*" answer with the same fields but another status, length or
  // interim head; "/sniff*" set no type, so theirs comes from the body.
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    const std::string& p = r.url.path;
    if (p.starts_with("/sniff")) {
      co_await w.WriteString(p == "/sniff-html" ? "<html><body>hi</body></html>" : "plain words");
      co_return;
    }
    if (p == "/empty") co_return;
    // Heads sent by a flush, before the length is known.
    if (p == "/open-empty" || p == "/open-sniff") {
      if (p == "/open-sniff") co_await w.WriteString("<html><body>x</body></html>");
      // The flush forces the head out while the handler is still running. For "/open-empty" there
      // is not one body byte to sniff by then, which is why the client is expected to see no
      // content type at all.
      co_await ResponseController(w).Flush();
      co_return;
    }
    w.Header().Set("X-V", p.starts_with("/same") ? "same" : p);
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Type", "text/plain");
    // The 103 goes out as a head of its own, and the final status is still open afterwards: the
    // later write completes the response with 200.
    if (p == "/same-early") co_await w.WriteHeader(103);
    if (p == "/same-404") co_await w.WriteHeader(404);
    co_await w.WriteString(p == "/same-long" ? "okok" : "ok");
  })));
  H2Client c(srv.Port());
  // "/same" comes back after the variants, which checks two things: the variant did not reuse the
  // kept head, and it did not leave its own head behind for the next "/same". The "/open-empty"
  // run repeats a head without a length right after heads that had one.
  const std::vector<std::string> paths = {"/same",   "/same",       "/same-long",  "/same",  "/same-404",
                                          "/same",   "/same-early", "/same",       "/a",     "/same",
                                          "/empty",  "/sniff-html", "/sniff-text", "/empty", "/sniff-text",
                                          "/sniff-html", "/same", "HEAD /same", "/same",
                                          "/open-empty", "/open-empty", "/open-empty", "/open-sniff"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string p = paths[i];
    SCOPED_TRACE(std::to_string(i) + " " + p);
    const bool head = p.starts_with("HEAD ");
    if (head) p = p.substr(5);
    H2Response r = c.Fetch(head ? "HEAD" : "GET", p, {});
    ASSERT_FALSE(c.Closed());
    if (p.starts_with("/sniff")) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Get("content-type"), p == "/sniff-html" ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
      // The "/sniff" handlers set no X-V, so a value here would have leaked from the head of an
      // earlier "/same" response.
      EXPECT_EQ(r.Get("x-v"), "");
      continue;
    }
    if (p.starts_with("/open")) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Get("content-type"), p == "/open-sniff" ? "text/html; charset=utf-8" : "");
      continue;
    }
    if (p == "/empty") {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Get("content-length"), "0");
      continue;
    }
    EXPECT_EQ(r.status, p == "/same-404" ? 404 : 200);
    // Interim statuses are collected apart from the final one, so "/same-early" must show 103 here
    // and 200 above, and the "/same" that follows it must show none.
    EXPECT_EQ(r.interim, p == "/same-early" ? std::vector<int>{103} : std::vector<int>{});
    EXPECT_EQ(r.Get("x-v"), p.starts_with("/same") ? "same" : p);
    EXPECT_EQ(r.Get("cache-control"), "no-store");
    EXPECT_EQ(r.Get("content-type"), "text/plain");
    const std::string body = p == "/same-long" ? "okok" : "ok";
    // HEAD gets the fields that GET would get, including a content-length of 2, but no body bytes.
    EXPECT_EQ(r.body, head ? "" : body);
    EXPECT_EQ(r.Get("content-length"), std::to_string(body.size()));
    EXPECT_FALSE(r.Get("date").empty());
  }

  // The Date of the head kept moves on with the clock.
  const std::string before = c.Fetch("GET", "/same", {}).Get("date");
  std::string after = before;
  // Date has a resolution of one second, so two fetches in a row usually agree. Up to 30 rounds of
  // 100 ms give the clock about three seconds to tick, and the loop stops at the first change.
  for (int i = 0; i < 30 && after == before; ++i) {
    std::this_thread::sleep_for(100ms);
    after = c.Fetch("GET", "/same", {}).Get("date");
  }
  EXPECT_NE(after, before);
}

// Both protocols share one cleartext port, and the server tells them apart by the first bytes of a
// connection. A plain HTTP/1.1 request must not be disturbed by h2c being on.
TEST(H2ServerTest, HttpOneStillServedBesideH2c) {
  TestServer srv(H2c(Echo()));
  testing::RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("X-Proto"), "HTTP/1.1");
  // A preface that goes wrong after its first line ends the connection.
  testing::RawClient bad(srv.Port());
  // The real preface has SM where this one has XX, so the first 18 bytes match and the 19th does
  // not. By then the connection counts as HTTP/2, and closing it is the expected answer rather
  // than an HTTP/1 response.
  ASSERT_TRUE(bad.Send("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"));
  EXPECT_TRUE(bad.PeerClosed());
}

// Trailers travel after the body in both directions. The request's "x-t" is readable once the body
// has been read, which turns "data" into "data:done", and the response's fields are set after the
// body has been flushed.
TEST(H2ServerTest, TrailersBothWays) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string body;
    co_await ReadAll(*r.body, body);
    // Naming X-Sum in advance marks it as a trailer, so the value set after the flush is sent at
    // the end of the stream. A field that was not announced needs the "Trailer:" prefix instead,
    // which is removed before sending: "Trailer:X-Late" arrives as x-late.
    w.Header().Set("Trailer", "X-Sum");
    co_await w.WriteString(body + ":" + std::string(r.trailer.Get("X-T")));
    co_await ResponseController(w).Flush();
    w.Header().Set("X-Sum", "42");
    w.Header().Set("Trailer:X-Late", "yes");
  })));
  H2Client c(srv.Port());
  H2Response r = c.Fetch("POST", "/", {}, std::string("data"), {{"x-t", "done"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data:done");
  // The flush sent the head before the handler had finished, so no length could be stated.
  EXPECT_EQ(r.Get("content-length"), "");
  EXPECT_EQ(r.trailers.find("x-sum")->second, "42");
  EXPECT_EQ(r.trailers.find("x-late")->second, "yes");
}

TEST(H2ServerTest, RequestBodyWindowOpensAsTheHandlerReads) {
  async::Event release;
  TestServer srv(H2c(Handle([&release](ResponseWriter& w, Request& r) -> async::Task<void> {
    co_await release.Wait();
    std::string body;
    co_await ReadAll(*r.body, body);
    co_await w.WriteString(std::to_string(body.size()));
  })));
  H2Options small;
  // The stream window is the smaller one, so it is the limit that stops the client: 32768 of the
  // 200000 bytes may go out before the handler reads. After that the body needs about six more
  // windows, and they open only as ReadAll consumes what has arrived.
  small.stream_window = 32 * 1024;
  small.conn_window = 64 * 1024;
  srv.server().SetProtocolHandler("h2", NewH2Handler(small));
  H2Client c(srv.Port());
  const int32_t id = c.Request("POST", "/", {}, std::string(200000, 'x'));
  // The client may send one window ahead, and no more while nobody reads.
  c.RunFor(300ms);
  EXPECT_FALSE(c.Response(id).Ended());
  // A window of zero shows both halves of the rule: the client used up what it was given, and the
  // server granted nothing for bytes that were merely buffered.
  EXPECT_EQ(c.SendWindow(id), 0);
  release.Set();
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).Ended(); }));
  EXPECT_EQ(c.Response(id).body, "200000");
}

// The client grants 16384 bytes and does not open the window again, so a write of 200000 bytes
// cannot finish. The write deadline has to end the wait, fail the write with a timeout and reset
// the stream, with the connection left usable.
TEST(H2ServerTest, SlowReaderStallsWritesUntilTheDeadline) {
  std::atomic<int> outcome{0};  // 1: timed out, 2: completed
  TestServer srv(H2c(Handle([&outcome](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/small") {
      co_await w.WriteString("ok");
      co_return;
    }
    // The deadline belongs to this one response, so the later "/small" request on the same
    // connection starts without it.
    ResponseController(w).SetWriteDeadline(async::Clock::now() + 300ms);
    Error err = co_await w.WriteString(std::string(200000, 'z'));
    outcome = Is(err, ErrIOTimeout()) ? 1 : 2;
  })));
  H2Client::Options o;
  o.window = 16 * 1024;
  o.manual_window = true;
  H2Client c(srv.Port(), o);
  const int32_t id = c.Request("GET", "/big");
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).Ended(); }));
  EXPECT_TRUE(c.Response(id).reset);
  EXPECT_EQ(c.Response(id).reset_code, uint32_t{NGHTTP2_INTERNAL_ERROR});
  // Exactly one window of body arrived: nothing was sent beyond the limit, and nothing sent before
  // the deadline was lost.
  EXPECT_EQ(c.Response(id).body.size(), 16u * 1024);
  EXPECT_EQ(outcome.load(), 1);
  // The connection goes on.
  H2Response small = c.Fetch("GET", "/small");
  EXPECT_EQ(small.body, "ok");
}

TEST(H2ServerTest, InterimResponsesAndExpectContinue) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/hints") {
      w.Header().Set("Link", "</style.css>; rel=preload");
      co_await w.WriteHeader(103);
      // WriteHeader(103) sends the fields set so far but leaves them in the header map. Without
      // this removal Link would be repeated in the final head.
      w.Header().Del("Link");
      co_await w.WriteString("page");
      co_return;
    }
    std::string body;
    co_await ReadAll(*r.body, body);
    co_await w.WriteString(body);
  })));
  H2Client c(srv.Port());
  H2Response hints = c.Fetch("GET", "/hints");
  EXPECT_EQ(hints.interim, std::vector<int>{103});
  EXPECT_EQ(hints.status, 200);
  EXPECT_EQ(hints.Get("link"), "");
  EXPECT_EQ(hints.body, "page");
  // The body is sent only after "100 Continue", which the first read asks for.
  const int32_t id = c.Request("POST", "/", {{"expect", "100-continue"}}, std::nullopt, {}, false);
  ASSERT_TRUE(c.RunUntil([&] { return !c.Response(id).interim.empty(); }));
  EXPECT_EQ(c.Response(id).interim, std::vector<int>{100});
  c.Send(id, "late body", true);
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).Ended(); }));
  EXPECT_EQ(c.Response(id).body, "late body");
}

// HEAD and 204 both end without a body but for different reasons. For HEAD the handler's write is
// accepted and counted, giving a length of 12, and its bytes are discarded; after a 204 the write
// itself is refused and no length is sent.
TEST(H2ServerTest, HeadAndNoBodyStatuses) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/204") {
      co_await w.WriteHeader(204);
      EXPECT_TRUE(Is(co_await w.WriteString("x"), ErrBodyNotAllowed()));
      co_return;
    }
    co_await w.WriteString("twelve bytes");
  })));
  H2Client c(srv.Port());
  H2Response head = c.Fetch("HEAD", "/");
  EXPECT_TRUE(head.done);
  EXPECT_EQ(head.Get("content-length"), "12");
  EXPECT_EQ(head.body, "");
  H2Response none = c.Fetch("GET", "/204");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.Get("content-length"), "");
  EXPECT_TRUE(none.done);
}

// ReadFrom, or first ReadFromNow when asked to, noting the paths it took.
async::Task<Result<int64_t>> copyInto(ReaderFrom& rf, Reader& src, const Request& r, std::mutex& mu,
                                      std::vector<std::string>& took) {
  // The query picks the road, so one handler serves both rounds of the test. ReadFromNow gives an
  // empty optional when it would have to wait, and must then have taken nothing from src, because
  // ReadFrom starts on the same reader. A filled optional is final even when it holds an error.
  if (r.url.raw_query == "now") {
    if (std::optional<Result<int64_t>> n = rf.ReadFromNow(src)) {
      // The lock covers only the push and is released on return, before any suspension; a
      // coroutine may resume on another thread, where unlocking the mutex would be undefined.
      std::lock_guard lock(mu);
      took.push_back(r.url.path);
      co_return std::move(*n);
    }
  }
  co_return co_await rf.ReadFrom(src);
}

// One handler offers a body in several shapes: a plain reader, sections of a real file, bytes
// already in memory, a section longer than its file and one longer than the declared length. What
// the client receives must not depend on which of the two copying calls carried it.
TEST(H2ServerTest, ReadFromTakesFileSectionsAndOtherReaders) {
  char path[] = "/tmp/ferni-h2-readfrom-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string html = "<html><body>from a file</body></html>";
  ASSERT_EQ(::write(fd, html.data(), html.size()), static_cast<ssize_t>(html.size()));
  const auto size = static_cast<int64_t>(html.size());
  std::mutex mu;
  std::vector<std::string> took;  // the paths ReadFromNow served
  TestServer srv(H2c(Handle([&, fd, size](ResponseWriter& w, Request& r) -> async::Task<void> {
    auto* rf = FindCapability<ReaderFrom>(w);
    if (!rf) {
      ADD_FAILURE() << "no ReaderFrom";
      co_return;
    }
    FdSection section(fd, 0, size);
    if (r.url.path == "/reader") {
      // A string body has no descriptor, so it has to be read in the ordinary way. Its 19 bytes
      // start with a PDF signature, which is what makes the client see application/pdf.
      BodyPtr body = BodyFromString("%PDF-1.4 not a file");
      auto n = co_await copyInto(*rf, *body, r, mu, took);
      EXPECT_TRUE(n.ok() && *n == 19);
    } else if (r.url.path == "/file") {
      // Without a type, the first bytes decide it.
      auto n = co_await copyInto(*rf, section, r, mu, took);
      EXPECT_TRUE(n.ok() && *n == size);
    } else if (r.url.path == "/twice") {
      // Small sections queue up and go out with the head at the end.
      w.Header().Set("Content-Type", "text/html");
      auto n = co_await copyInto(*rf, section, r, mu, took);
      // A second section object starts again at offset 0. Both are sent in order under one head,
      // whose content-length is 2 * 37 = 74 for this file.
      FdSection again(fd, 0, size);
      auto m = co_await copyInto(*rf, again, r, mu, took);
      EXPECT_TRUE(n.ok() && m.ok() && *n + *m == 2 * size);
    } else if (r.url.path == "/held") {
      // Bytes held in memory go out without a read (the descriptor is bad).
      w.Header().Set("Content-Type", "text/html");
      // The section only views these bytes, and they may go out after the handler has returned, so
      // they are static rather than local to the coroutine.
      static const std::string held = "<p>held in memory</p>";
      FdSection mem(-1, 0, static_cast<int64_t>(held.size()), held);
      auto n = co_await copyInto(*rf, mem, r, mu, took);
      EXPECT_TRUE(n.ok() && *n == static_cast<int64_t>(held.size()));
    } else if (r.url.path == "/large") {
      // More than a stream buffers: the session takes it from the file.
      w.Header().Set("Content-Type", "text/plain");
      // The body is 49152 bytes, three frames of the default size. In the "?now" round this path
      // is missing from the list of those served at once, so the copy falls through to ReadFrom.
      static const std::string large(3 * 16384, 'l');
      FdSection mem(-1, 0, static_cast<int64_t>(large.size()), large);
      auto n = co_await copyInto(*rf, mem, r, mu, took);
      EXPECT_TRUE(n.ok() && *n == static_cast<int64_t>(large.size()));
    } else if (r.url.path == "/short") {
      // The file holds less than the section claims.
      w.Header().Set("Content-Type", "text/html");
      // The section claims 47 bytes of a 37-byte file. The missing ten cannot be made up, so the
      // copy reports an unexpected end and the client sees a reset rather than a short body that
      // looks complete.
      FdSection past(fd, 0, size + 10);
      auto n = co_await copyInto(*rf, past, r, mu, took);
      EXPECT_TRUE(!n.ok() && Is(n.error(), ErrUnexpectedEOF()));
    } else {
      w.Header().Set("Content-Type", "text/plain");
      // The section has 37 bytes and the declared length allows 4, so it is refused before any of
      // it is sent. That leaves the full allowance for "four", which then completes the response
      // normally.
      w.Header().Set("Content-Length", "4");
      auto n = co_await copyInto(*rf, section, r, mu, took);
      EXPECT_TRUE(!n.ok() && Is(n.error(), ErrContentLength()));
      co_await w.WriteString("four");
    }
  })));
  H2Client c(srv.Port());
  // The same answers whether the copy waits or not.
  for (const std::string query : {"", "?now"}) {
    SCOPED_TRACE(query);
    H2Response reader = c.Fetch("GET", "/reader" + query);
    EXPECT_EQ(reader.Get("content-type"), "application/pdf");
    EXPECT_EQ(reader.body, "%PDF-1.4 not a file");
    H2Response file = c.Fetch("GET", "/file" + query);
    EXPECT_EQ(file.Get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(file.body, html);
    H2Response twice = c.Fetch("GET", "/twice" + query);
    EXPECT_TRUE(twice.done);
    EXPECT_EQ(twice.Get("content-length"), std::to_string(2 * size));
    EXPECT_EQ(twice.body, html + html);
    H2Response held = c.Fetch("GET", "/held" + query);
    EXPECT_TRUE(held.done);
    EXPECT_EQ(held.body, "<p>held in memory</p>");
    H2Response large = c.Fetch("GET", "/large" + query);
    EXPECT_TRUE(large.done);
    EXPECT_EQ(large.body, std::string(3 * 16384, 'l'));
    H2Response cut = c.Fetch("GET", "/short" + query);
    EXPECT_TRUE(cut.reset);
    EXPECT_FALSE(cut.done);
    H2Response overlong = c.Fetch("GET", "/overlong" + query);
    EXPECT_TRUE(overlong.done);
    EXPECT_EQ(overlong.body, "four");
  }
  {
    // Readers that are no file, and heads still waiting for a type or
    // sections larger than the stream buffers, take the waiting road.
    std::lock_guard lock(mu);
    // Requests run one after another, so the order is fixed, and the round without "?now" adds
    // nothing. "/twice" appears twice because its handler copies two sections, and "/short" and
    // "/overlong" are listed because an error is an answer too.
    EXPECT_EQ(took, (std::vector<std::string>{"/twice", "/twice", "/held", "/short", "/overlong"}));
  }
  ::close(fd);
  ::unlink(path);
}

// Bytes kept in memory by an owner that counts the shares taken in them.
class CountedContents final : public fs::InMemoryContents {
 public:
  explicit CountedContents(std::string bytes) : bytes_(std::move(bytes)) {}
  std::span<const char> Contents() const override { return {bytes_.data(), bytes_.size()}; }
  // The hold carries a pointer to this object and a function that is run when the share is given
  // up. The method is const while the release counter changes later, hence the cast; it is valid
  // because the object in the test is not itself const.
  fs::ContentsHold HoldContents() const override {
    ++holds;
    return fs::ContentsHold(const_cast<CountedContents*>(this),
                            {[](void* self) { ++static_cast<CountedContents*>(self)->releases; }});
  }
  // Shares are taken in a const method, hence mutable. The counters are atomic because the test
  // reads them while the server may still be letting shares go.
  mutable std::atomic<int> holds{0};
  std::atomic<int> releases{0};

 private:
  std::string bytes_;
};

// The section passes its owner along with the bytes, so the server can take a share in them and
// send them after the section is gone. The paths then put other output behind those bytes, as a
// write, a second section or a write after a flush, to check that nothing overtakes them.
TEST(H2ServerTest, BytesACacheKeepsGoOutFromThereInOrderAndAreLetGo) {
  CountedContents kept("<p>kept by a cache</p>");
  const std::span<const char> all = kept.Contents();
  const auto size = static_cast<int64_t>(all.size());
  TestServer srv(H2c(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    auto* rf = FindCapability<ReaderFrom>(w);
    if (!rf) {
      ADD_FAILURE() << "no ReaderFrom";
      co_return;
    }
    w.Header().Set("Content-Type", "text/html");
    {
      // The section (and its descriptor, a bad one) is gone before the
      // bytes go out.
      FdSection section(-1, 0, size, all, &kept);
      std::optional<Result<int64_t>> n = rf->ReadFromNow(section);
      // Three things are required: an answer came without waiting, it is no error, and the whole
      // section was accepted.
      EXPECT_TRUE(n && n->ok() && **n == size);
    }
    if (r.url.path == "/then-write") {
      co_await w.WriteString(" and after");
    } else if (r.url.path == "/twice") {
      FdSection again(-1, 0, size, all, &kept);
      std::optional<Result<int64_t>> n = rf->ReadFromNow(again);
      EXPECT_TRUE(n && n->ok() && **n == size);
    } else if (r.url.path == "/flushed") {
      EXPECT_FALSE(co_await ResponseController(w).Flush());
      co_await w.WriteString(" and after");
    }
  })));
  const std::string bytes(all.data(), all.size());
  {
    H2Client c(srv.Port());
    EXPECT_EQ(c.Fetch("GET", "/only").body, bytes);
    EXPECT_EQ(c.Fetch("GET", "/then-write").body, bytes + " and after");
    EXPECT_EQ(c.Fetch("GET", "/twice").body, bytes + bytes);
    EXPECT_EQ(c.Fetch("GET", "/flushed").body, bytes + " and after");
  }
  // The four requests hand over five sections, two of them in "/twice". The bound is what shows
  // that the bytes were really held; without it, zero holds and zero releases would pass the
  // comparison below.
  EXPECT_GE(kept.holds.load(), 4);
  // Every share ends with its response.
  for (int i = 0; i < 100 && kept.releases.load() != kept.holds.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kept.releases.load(), kept.holds.load());
}

TEST(H2ServerTest, SmallWritesAreTakenWithoutWaiting) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv(H2c(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    const std::string piece(r.url.path == "/big" ? 40000 : 100, 'w');
    // The result has three states: no value means the write would have to wait and took nothing, a
    // value without an error means the bytes were taken, and a value with an error means the write
    // failed.
    std::optional<Error> now = w.WriteNow(piece);
    {
      std::lock_guard lock(mu);
      seen.push_back(r.url.path + ": " + (!now ? "waits" : *now ? now->message() : "taken"));
    }
    // Only the first state may be followed by an ordinary write. Repeating a write that was taken
    // would send the piece twice, which the exact body checks would notice.
    if (!now) (void)co_await w.Write(piece);
  })));
  H2Client c(srv.Port());
  H2Response small = c.Fetch("GET", "/small");
  EXPECT_TRUE(small.done);
  EXPECT_EQ(small.body, std::string(100, 'w'));
  H2Response big = c.Fetch("GET", "/big");
  EXPECT_TRUE(big.done);
  EXPECT_EQ(big.body, std::string(40000, 'w'));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/small: taken", "/big: waits"}));
}

// One handler serves both the page and the pushed style sheet, told apart by path. The pushed
// request is made by the server, yet it runs through the handler like any other, with the fields
// given in PushOptions.
TEST(H2ServerTest, PushPromisesAndServesThePushedRequest) {
  std::atomic<int> pushed_seen{0};
  std::string push_error;
  TestServer srv(H2c(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    auto* pusher = FindCapability<Pusher>(w);
    if (r.url.path == "/style.css") {
      ++pushed_seen;
      const PushOptions none;  // (a temporary inside co_await trips this compiler)
      // A pushed request must not push in turn, or pushes could multiply without the client
      // asking. The refusal is returned as an error, and its text is sent back in X-Recursive.
      Error again = co_await pusher->Push("/other", none);
      w.Header().Set("X-Recursive", again.message());
      w.Header().Set("X-Accept", std::string(r.header.Get("Accept")));
      co_await w.WriteString("body{}");
      co_return;
    }
    PushOptions opts;
    opts.header.Set("Accept", "text/css");
    // The push comes before the page is written, so that the promise reaches the client ahead of
    // content that could make it request the same resource itself.
    Error err = co_await pusher->Push("/style.css", opts);
    push_error = err ? err.message() : "";
    co_await w.WriteString("page");
  })));
  H2Client::Options o;
  o.enable_push = true;
  H2Client c(srv.Port(), o);
  const int32_t id = c.Request("GET", "/");
  // The order of the conditions matters, since promised may be indexed only once it is known to
  // have an entry. The pushed stream is waited for separately because it can finish after the
  // page.
  ASSERT_TRUE(c.RunUntil([&] {
    return c.Response(id).Ended() && !c.Response(id).promised.empty() &&
           c.Response(c.Response(id).promised[0]).Ended();
  }));
  EXPECT_EQ(push_error, "");
  const H2Response& pushed = c.Response(c.Response(id).promised[0]);
  EXPECT_EQ(pushed.status, 200);
  EXPECT_EQ(pushed.body, "body{}");
  EXPECT_EQ(pushed.Get("x-recursive"), "http2: recursive push not allowed");
  EXPECT_EQ(pushed.Get("x-accept"), "text/css");
  EXPECT_EQ(pushed_seen.load(), 1);

  // A client that turned push off.
  H2Client off(srv.Port());
  // A failed push costs the page nothing: the handler records the error and goes on to write the
  // body.
  EXPECT_EQ(off.Fetch("GET", "/").body, "page");
  EXPECT_EQ(push_error, ErrNotSupported().message());
}

TEST(H2ServerTest, AbortAndExceptionsResetOnlyTheirStream) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/abort") {
      co_await w.WriteString("partial");
      // The flush sends "partial" ahead of the abort; without it the bytes could still be buffered
      // when the stream is reset, and the client might see an empty body.
      co_await ResponseController(w).Flush();
      ResponseController(w).Abort();
      co_return;
    }
    // An exception leaving the handler ends in a reset with an internal error on that stream
    // alone, and the last fetch on the same connection still succeeds.
    if (r.url.path == "/throw") throw std::runtime_error("boom");
    co_await w.WriteString("fine");
  })));
  H2Client c(srv.Port());
  H2Response aborted = c.Fetch("GET", "/abort");
  EXPECT_TRUE(aborted.reset);
  EXPECT_EQ(aborted.body, "partial");
  H2Response thrown = c.Fetch("GET", "/throw");
  EXPECT_TRUE(thrown.reset);
  EXPECT_EQ(thrown.reset_code, uint32_t{NGHTTP2_INTERNAL_ERROR});
  EXPECT_EQ(c.Fetch("GET", "/").body, "fine");
}

TEST(H2ServerTest, ClientResetEndsTheRequestContext) {
  std::atomic<bool> canceled{false};
  TestServer srv(H2c(Handle([&canceled](ResponseWriter& w, Request& r) -> async::Task<void> {
    // Sleeping on the request's context makes the client's reset visible: the sleep ends early
    // with an error. Left alone it would last ten seconds and return none, so canceled cannot
    // become true by waiting.
    Error err = co_await async::Sleep(r.Context(), 10s);
    canceled = static_cast<bool>(err);
    EXPECT_TRUE(co_await w.WriteString("gone"));
  })));
  H2Client c(srv.Port());
  const int32_t id = c.Request("GET", "/");
  // Time for the request to reach the handler. A reset that arrived first could end the stream
  // before there was a sleep to interrupt.
  c.RunFor(100ms);
  c.Reset(id);
  EXPECT_TRUE(async::testing::Eventually([&] { return canceled.load(); }, 5s));
}

TEST(H2ServerTest, FullDuplexExtendedConnect) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    w.Header().Set("X-Protocol", std::string(r.header.Get(":protocol")));
    co_await w.WriteHeader(200);
    // The head must leave before the first read, because the client waits for the 200 before it
    // sends anything. Without the flush both sides would wait for each other.
    co_await ResponseController(w).Flush();
    char buf[64];
    for (;;) {
      auto n = co_await r.body->Read(buf);
      // The end of the request body is reported as a failed read, so the client closing its side
      // is also what ends the loop and the response.
      if (!n.ok()) break;
      co_await w.WriteString("echo:" + std::string(buf, *n));
      co_await ResponseController(w).Flush();
    }
  })));
  H2Client c(srv.Port());
  const int32_t id = c.Request("CONNECT", "/chat", {{":protocol", "websocket"}}, std::nullopt, {}, false);
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).status == 200; }));
  EXPECT_EQ(c.Response(id).Get("x-protocol"), "websocket");
  c.Send(id, "one", false);
  // The first echo is awaited before more is sent. Otherwise one read could return both messages
  // together and the answer would be "echo:onetwo".
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).body == "echo:one"; }));
  c.Send(id, "two", true);
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).Ended(); }));
  EXPECT_EQ(c.Response(id).body, "echo:oneecho:two");
}

TEST(H2ServerTest, HandlerReadDeadlineAndHeaderLimits) {
  ServerOptions o = H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    ResponseController(w).SetReadDeadline(async::Clock::now() + 100ms);
    std::string body;
    Error err = co_await ReadAll(*r.body, body);
    w.Header().Set("X-Err", err.message());
    co_await w.WriteHeader(408);
  }));
  o.max_header_bytes = 1024;
  TestServer srv(std::move(o));
  H2Client c(srv.Port());
  // Three bytes are sent and the request is left open, so ReadAll waits for more until the 100 ms
  // deadline ends it with an error. The response side still works after that, and carries the 408.
  const int32_t id = c.Request("POST", "/", {}, std::string("abc"), {}, false);
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).Ended(); }));
  EXPECT_EQ(c.Response(id).status, 408);
  EXPECT_EQ(c.Response(id).Get("x-err"), "i/o timeout");

  // A value of 2000 bytes exceeds the limit of 1024. The handler answers with 408 in every case,
  // so a 431 shows that the server refused the request itself.
  H2Response big = c.Fetch("GET", "/", {{"x-big", std::string(2000, 'h')}});
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(c.Fetch("GET", "/").status, 408);  // the connection goes on
}

TEST(H2ServerTest, GracefulShutdownDrainsStreamsThenCloses) {
  std::atomic<bool> started{false};
  TestServer srv(H2c(Handle([&started](ResponseWriter& w, Request&) -> async::Task<void> {
    started = true;
    // The sleep uses the background context rather than the request's, so the shutdown cannot cut
    // it short and has to wait for the response.
    co_await async::Sleep(async::Background(), 300ms);
    co_await w.WriteString("late");
  })));
  H2Client idle(srv.Port());
  H2Client busy(srv.Port());
  const int32_t id = busy.Request("GET", "/");
  // Shutdown may begin only when the handler is running; earlier, the request could arrive at a
  // server that no longer accepts streams.
  ASSERT_TRUE(async::testing::Eventually([&] { return started.load(); }));
  // Shutdown waits for the connections to drain, so it runs on its own thread while this one keeps
  // reading for the busy client. The handler needs 300 ms of the five seconds allowed.
  std::thread stopper([&srv] { EXPECT_FALSE(srv.Shutdown(5s)); });
  ASSERT_TRUE(busy.RunUntil([&] { return busy.Response(id).Ended(); }));
  EXPECT_TRUE(busy.GotGoaway());
  EXPECT_EQ(busy.Response(id).body, "late");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(idle.GotGoaway());
  EXPECT_EQ(idle.GoawayCode(), uint32_t{NGHTTP2_NO_ERROR});
  stopper.join();
  // The count is checked after the join, when Shutdown has returned and the last connection must
  // be gone.
  EXPECT_EQ(srv.server().ActiveConns(), 0u);
}

TEST(H2ServerTest, IdleConnectionsAreSentAway) {
  std::mutex mu;
  std::vector<ConnState> states;
  ServerOptions o = H2c(Echo());
  o.idle_timeout = kMillisecond * 200;
  o.conn_state = [&](net::Conn&, ConnState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  };
  TestServer srv(std::move(o));
  H2Client c(srv.Port());
  EXPECT_EQ(c.Fetch("GET", "/").status, 200);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.GotGoaway());
  // The GOAWAY names the last stream the server dealt with. Client streams have odd numbers
  // starting at 1, so after one request it is 1, which tells the client that nothing needs to be
  // retried.
  EXPECT_EQ(c.GoawayLastStream(), 1);
  // The client can notice the close before the server reports its last state, so the list is
  // polled. The lock is taken inside the condition, since states are added while the test looks.
  ASSERT_TRUE(async::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back() == ConnState::kClosed;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<ConnState>{ConnState::kNew, ConnState::kActive, ConnState::kIdle,
                                            ConnState::kClosed}));
}

// ---- over TLS, negotiated by ALPN ----

// A TLS listener of srv offering h2, with a certificate for localhost.
int ServeTlsH2(TestServer& srv) {
  // The leaf is signed by a root made on the spot, and the server presents only the leaf. Offering
  // http/1.1 beside h2 leaves the choice to the negotiation; the value returned is the port of the
  // TLS listener.
  auto root = crypto::testing::MakeRoot("root");
  auto leaf = crypto::testing::MakeLeaf(root, {"localhost"});
  tls::ServerSettings settings;
  settings.certificates.push_back(*tls::CertifiedKey::New({leaf.cert}, leaf.key));
  settings.alpn_protocols = {"h2", "http/1.1"};
  return srv.ServeTLS(*tls::ServerConfig::New(std::move(settings)));
}

TEST(H2ServerTest, NegotiatedByAlpnOverTls) {
  ServerOptions o;
  o.protocols.h2 = true;
  o.handler = Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    w.Header().Set("X-Tls", r.tls ? r.tls->negotiated_protocol : "none");
    co_await w.WriteString(r.proto);
  });
  TestServer srv(std::move(o));
  const int tls_port = ServeTlsH2(srv);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // ALPN wants each name with its length in front, so the list is the byte 2 followed by "h2",
  // three bytes in all. The terminating zero of the literal is not part of it and is left out of
  // the count.
  static const unsigned char kAlpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, 3);
  const int fd = testing::ConnectLoopback(tls_port);
  SSL* ssl = SSL_new(ctx);
  // The connection object keeps its own reference to the context, so this one can be given up at
  // once.
  SSL_CTX_free(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1);
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  // The negotiated name points into the connection object and has no terminating zero, so the
  // string is built from its length.
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(proto), proto_len), "h2");
  H2Client c(ssl, fd, H2Client::Options());
  H2Response r = c.Fetch("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "HTTP/2.0");
  EXPECT_EQ(r.Get("x-tls"), "h2");
}

// ---- clients that misbehave ----

class RawH2 {
 public:
  // A connection must open with the preface and a SETTINGS frame, here an empty one that keeps the
  // defaults. Everything after it is left to the test, down to single bytes, which allows
  // sequences that a client library would not send.
  explicit RawH2(int port) : fd_(testing::ConnectLoopback(port)) {
    testing::WriteRaw(fd_, std::string(testing::kH2Preface) + testing::H2Frame(NGHTTP2_SETTINGS, 0, 0, ""));
  }
  ~RawH2() { ::close(fd_); }
  bool Send(const std::string& bytes) { return testing::WriteRaw(fd_, bytes); }
  // The code of the GOAWAY (or RST_STREAM) that comes, ~0 when none comes.
  uint32_t Goaway() {
    std::string payload;
    return testing::H2ReadUntil(fd_, NGHTTP2_GOAWAY, &payload) ? testing::H2GoawayCode(payload) : ~0u;
  }
  // Whether a HEADERS frame comes (before the connection ends).
  bool Headers() { return testing::H2ReadUntil(fd_, NGHTTP2_HEADERS); }
  uint32_t RstCode() {
    std::string payload;
    // H2GoawayCode looks for the error code behind the four-byte stream number that starts a
    // GOAWAY. RST_STREAM has only the code, so four zero bytes are put in front to give it the
    // same layout.
    return testing::H2ReadUntil(fd_, NGHTTP2_RST_STREAM, &payload) ? testing::H2GoawayCode(std::string(4, '\0') + payload)
                                                                   : ~0u;
  }

 private:
  int fd_;
};

TEST(H2ServerTest, AbusiveClientsAreSentAway) {
  async::Event never;
  TestServer srv(H2c(Handle([&never](ResponseWriter&, Request& r) -> async::Task<void> {
    (void)co_await never.Wait(r.Context());
  })));
  H2Options limits;
  limits.reset_burst = 20;
  limits.reset_rate = 1;
  limits.control_burst = 50;
  limits.control_rate = 1;
  srv.server().SetProtocolHandler("h2", NewH2Handler(limits));
  const std::string head = testing::H2Literals(testing::H2GetHead());

  {  // Rapid reset: streams opened and cancelled at once.
    RawH2 c(srv.Port());
    std::string burst;
    // The ids 1, 3 and so on up to 79 make 40 streams, each reset at once, against a burst of 20.
    // Such streams do not stay open, so a limit on concurrent streams would not stop them; the
    // resets themselves have to be counted.
    for (uint32_t id = 1; id < 2 * 40; id += 2) {
      burst += testing::H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, head);
      burst += testing::H2Frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
    }
    ASSERT_TRUE(c.Send(burst));
    EXPECT_EQ(c.Goaway(), uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  }
  {  // PING flood.
    RawH2 c(srv.Port());
    std::string burst;
    // A PING carries exactly eight bytes, and the server owes an answer to each. A hundred of them
    // against a burst of 50 must end the connection instead of filling it with replies.
    for (int i = 0; i < 100; ++i) burst += testing::H2Frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
    ASSERT_TRUE(c.Send(burst));
    EXPECT_EQ(c.Goaway(), uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  }
  {  // A header block that never ends.
    RawH2 c(srv.Port());
    // Without END_HEADERS the block stays open, and no other frame may come in between. The
    // continuations are empty, so a limit on header size would not be reached however many arrive;
    // their number has to count.
    std::string burst = testing::H2Frame(NGHTTP2_HEADERS, 0, 1, head);
    for (int i = 0; i < 50; ++i) burst += testing::H2Frame(NGHTTP2_CONTINUATION, 0, 1, "");
    ASSERT_TRUE(c.Send(burst));
    EXPECT_EQ(c.Goaway(), uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  }
}

// A stream that ends while one of its DATA frames is half read: the rest of
// the frame is dropped, and the connection goes on.
TEST(H2ServerTest, StreamEndedInTheMiddleOfADataFrame) {
  TestServer srv(H2c(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/abort") {
      char buf[100];
      (void)co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (auto* a = FindCapability<Aborter>(w)) a->Abort();
      co_return;
    }
    co_await w.WriteString("ok");
  })));
  RawH2 c(srv.Port());
  testing::Fields post = testing::H2GetHead("/abort");
  // The first field of the head is the method, and it is replaced so that the request may carry a
  // body.
  post[0].second = "POST";
  ASSERT_TRUE(c.Send(testing::H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, testing::H2Literals(post))));
  const std::string frame = testing::H2Frame(NGHTTP2_DATA, 0, 1, std::string(10000, 'd'));
  // The frame is 10009 bytes long with its nine-byte header, so 4991 bytes of data arrive now and
  // 5009 are still owed. The handler reads at most 100 bytes and aborts in the middle of the
  // frame.
  ASSERT_TRUE(c.Send(frame.substr(0, 5000)));
  EXPECT_EQ(c.RstCode(), uint32_t{NGHTTP2_INTERNAL_ERROR});
  std::this_thread::sleep_for(50ms);  // the stream is gone by now
  ASSERT_TRUE(c.Send(frame.substr(5000)));
  // If the server had forgotten how much of the old frame was left, it would take data bytes for a
  // frame header and this request would not be understood. The aborted stream sent no head, so the
  // HEADERS frame found below answers stream 3.
  ASSERT_TRUE(c.Send(testing::H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 3,
                                      testing::H2Literals(testing::H2GetHead("/")))));
  EXPECT_TRUE(c.Headers());
}

// A reset closes a stream for the protocol but does not stop a handler that ignores its context.
// With a limit of two and both handlers still waiting, a third request has to be refused, or a
// client could pile up handlers by resetting streams.
TEST(H2ServerTest, HandlersOfResetStreamsCountAgainstConcurrency) {
  async::Event never;
  TestServer srv(H2c(Handle([&never](ResponseWriter&, Request&) -> async::Task<void> { co_await never.Wait(); })));
  H2Options limits;
  limits.max_concurrent_streams = 2;
  srv.server().SetProtocolHandler("h2", NewH2Handler(limits));
  const std::string head = testing::H2Literals(testing::H2GetHead());
  RawH2 c(srv.Port());
  std::string frames;
  for (uint32_t id : {1, 3}) {
    frames += testing::H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, head);
    frames += testing::H2Frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
  }
  ASSERT_TRUE(c.Send(frames));
  // Time for both resets to be handled, so that stream 5 is refused because of the running
  // handlers and not because the first streams still look open.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(testing::H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 5, head)));
  EXPECT_EQ(c.RstCode(), uint32_t{NGHTTP2_REFUSED_STREAM});
  // These handlers wait on the event alone, so they have to be released before the server can
  // finish with them.
  never.Set();
}

// ---- clients that stall ----

// A file of n bytes that the handler of FileServer serves.
class TempFile {
 public:
  // mkstemp writes the final name over the X characters, which is why path_ is an array owned by
  // the object. A failure throws, as the tests could not tell a short file from a stalled
  // response.
  explicit TempFile(std::size_t n) : content_(n, 'f') {
    const int fd = ::mkstemp(path_);
    if (fd < 0 || ::write(fd, content_.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("temp file");
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_); }
  std::string Path() const { return path_; }
  const std::string& Content() const { return content_; }

 private:
  char path_[40] = "/tmp/ferni-h2-stall-XXXXXX";
  std::string content_;
};

std::shared_ptr<Handler> FileServer(std::string path) {
  return Handle([path](ResponseWriter& w, Request& r) -> async::Task<void> {
    // The file is opened for each request and stays open until ServeContent is done, so the number
    // of descriptors on it shows how many handlers are in the middle of a response.
    auto f = fs::OsFile::Open(path);
    // Stat runs only on a file that opened; otherwise the error from opening is carried over, so a
    // single check covers both failures.
    auto info = f.ok() ? (*f)->Stat() : Result<fs::FileInfo>(f.error());
    if (!info.ok()) {
      co_await WriteError(w, "not found", 404);
      co_return;
    }
    co_await ServeContent(w, r, "file.txt", info->mod_time, **f);
  });
}

// How many of this process's descriptors are open on path.
std::size_t OpenDescriptors(const std::string& path) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // The listing has a descriptor of its own, which appears among the entries but points at the
  // directory and so does not match the path.
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const ssize_t len = ::readlinkat(own, e->d_name, target, sizeof target);
    // readlinkat adds no terminating zero, so its length bounds the comparison. It fails for "."
    // and ".." and for a descriptor closed since it was listed, and those are skipped. Linux marks
    // the names of unlinked files as deleted, so the file must still exist while it is counted.
    if (len >= 0 && std::string_view(target, static_cast<std::size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

TEST(H2ServerTest, WindowlessStreamsHoldFewFilesAndFinishOnceTheWindowOpens) {
  TempFile file(20000);
  TestServer srv(H2c(FileServer(file.Path())));
  H2Options o;
  o.max_windowless_handlers = 2;
  srv.server().SetProtocolHandler("h2", NewH2Handler(o));
  H2Client::Options zero;
  // A stream window of zero lets the head through but no body, so a handler that has started waits
  // with its file open until the test grants a window.
  zero.window = 0;
  H2Client c(srv.Port(), zero);
  std::vector<int32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(c.Request("GET", "/file"));
  // Two handlers wait on the window with the file open; the rest wait to
  // start, with nothing open.
  ASSERT_TRUE(async::testing::Eventually([&] { return OpenDescriptors(file.Path()) == 2; }, 5s));
  // The count is taken again after a pause, to show that two is where it stays and not just a
  // value passed on the way to six.
  c.RunFor(200ms);
  EXPECT_EQ(OpenDescriptors(file.Path()), 2u);
  // One MiB for each stream is far more than the 20000 bytes of the file. As the first handlers
  // finish, the waiting ones get their turn, and the six responses must arrive whole.
  for (int32_t id : ids) c.OpenWindow(id, 1 << 20);
  ASSERT_TRUE(c.RunUntil([&] {
    return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.Response(id).Ended(); });
  }));
  for (int32_t id : ids) {
    EXPECT_TRUE(c.Response(id).done);
    EXPECT_EQ(c.Response(id).body, file.Content());
  }
  EXPECT_TRUE(async::testing::Eventually([&] { return OpenDescriptors(file.Path()) == 0; }, 5s));
}

// A client can stall through either of two windows, and both must lead to the same end: after the
// stall timeout the streams are reset, the connection is closed with a GOAWAY that reports no
// error, and the files are released.
TEST(H2ServerTest, StalledResponsesAreResetAndTheConnectionSentAway) {
  struct Case {
    const char* name;
    uint32_t window;     // the client's stream window
    bool manual_window;  // the connection's window is never reopened
  };
  const Case cases[] = {
      {"stream windows shut", 0, false},
      {"connection window shut", 1 << 20, true},
  };
  TempFile file(100000);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv(H2c(FileServer(file.Path())));
    H2Options o;
    o.stall_timeout = kMillisecond * 300;
    o.max_windowless_handlers = 4;
    srv.server().SetProtocolHandler("h2", NewH2Handler(o));
    {
      H2Client::Options co;
      co.window = tc.window;
      co.manual_window = tc.manual_window;
      H2Client c(srv.Port(), co);
      std::vector<int32_t> ids;
      // Eight requests meet a limit of four waiting handlers, so with the stream windows shut some
      // are still queued when the timeout strikes.
      for (int i = 0; i < 8; ++i) ids.push_back(c.Request("GET", "/file"));
      ASSERT_TRUE(async::testing::Eventually([&] { return OpenDescriptors(file.Path()) > 0; }, 5s));
      ASSERT_TRUE(c.RunUntil([&] { return c.Closed(); }));
      EXPECT_TRUE(c.GotGoaway());
      EXPECT_EQ(c.GoawayCode(), uint32_t{NGHTTP2_NO_ERROR});
      for (int32_t id : ids) {
        const H2Response& r = c.Response(id);
        EXPECT_TRUE(r.reset) << id;
        // Handlers that ran were cancelled; those never started, refused.
        EXPECT_TRUE(r.reset_code == NGHTTP2_CANCEL || r.reset_code == NGHTTP2_REFUSED_STREAM) << r.reset_code;
      }
      // The first request had a handler running, so it must be cancelled. A refusal would tell the
      // client that no work was done on it and that it may be retried.
      EXPECT_EQ(c.Response(ids[0]).reset_code, uint32_t{NGHTTP2_CANCEL});
    }
    EXPECT_TRUE(async::testing::Eventually([&] { return OpenDescriptors(file.Path()) == 0; }, 5s));
    EXPECT_TRUE(async::testing::Eventually([&] { return srv.server().ActiveConns() == 0; }, 5s));
  }
}

TEST(H2ServerTest, OnlyTheStalledStreamIsResetWhileOthersMove) {
  TempFile file(100000);
  auto files = FileServer(file.Path());
  ServerOptions so = H2c(Handle([files](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path != "/ticks") {
      co_await files->ServeHTTP(w, r);
      co_return;
    }
    // Thirty ticks 50 ms apart keep this stream moving for about 1.5 seconds, five times the stall
    // timeout. That leaves ample time for the other stream to be reset while the connection as a
    // whole is making progress.
    for (int i = 0; i < 30; ++i) {
      co_await w.WriteString("tick\n");
      co_await ResponseController(w).Flush();
      co_await async::Sleep(async::Background(), 50ms);
    }
  }));
  so.read_header_timeout = kMillisecond * 500;  // (deadlines are then checked every 50 ms)
  TestServer srv(std::move(so));
  H2Options o;
  o.stall_timeout = kMillisecond * 300;
  srv.server().SetProtocolHandler("h2", NewH2Handler(o));
  H2Client::Options zero;
  zero.window = 0;
  H2Client c(srv.Port(), zero);
  const int32_t stalled = c.Request("GET", "/file");
  const int32_t ticks = c.Request("GET", "/ticks");
  // Only this stream gets a window. The file's stream stays at zero, so the two differ in nothing
  // but whether they can move.
  c.OpenWindow(ticks, 1 << 20);
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(ticks).Ended() && c.Response(stalled).Ended(); }));
  EXPECT_TRUE(c.Response(ticks).done);
  EXPECT_EQ(c.Response(ticks).body.size(), 30u * 5);
  EXPECT_TRUE(c.Response(stalled).reset);
  EXPECT_EQ(c.Response(stalled).reset_code, uint32_t{NGHTTP2_CANCEL});
  // Progress on one stream is enough to keep the connection, so no GOAWAY may come.
  EXPECT_FALSE(c.GotGoaway());
  EXPECT_TRUE(async::testing::Eventually([&] { return OpenDescriptors(file.Path()) == 0; }, 5s));
}

TEST(H2ServerTest, ASocketThatTakesNothingIsClosedWithoutAWriteTimeout) {
  std::atomic<bool> writing{false};
  TestServer srv(H2c(Handle([&writing](ResponseWriter& w, Request&) -> async::Task<void> {
    writing = true;
    const std::string chunk(1 << 20, 'x');
    // WriteString returns an error that is false on success, so the loop writes one MiB after
    // another until a write fails. It ends only when the server gives up on the connection.
    while (!co_await w.WriteString(chunk)) {
    }
  })));
  H2Options o;
  o.stall_timeout = kMillisecond * 300;
  srv.server().SetProtocolHandler("h2", NewH2Handler(o));
  // Frame fields are sent with the highest byte first, so 0x7fffffff becomes 7f ff ff ff.
  auto be32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (24 - 8 * i));
    return b;
  };
  constexpr uint32_t kMaxWindow = 0x7fffffff;
  // All the window there is, and never a byte read.
  const int fd = testing::ConnectLoopback(srv.Port());
  // A setting is a two-byte number followed by a four-byte value, and number 4 is the initial
  // stream window. The length is passed explicitly because the literal starts with a zero byte.
  const std::string initial_window = std::string("\0\x04", 2) + be32(kMaxWindow);
  // SETTINGS does not change the connection's window, which starts at 65535. The update adds just
  // what is missing to reach the maximum of 0x7fffffff; a larger one would be a flow control
  // error. With both windows wide open, only the full socket buffers can stop the server.
  ASSERT_TRUE(testing::WriteRaw(
      fd, std::string(testing::kH2Preface) + testing::H2Frame(NGHTTP2_SETTINGS, 0, 0, initial_window) +
              testing::H2Frame(NGHTTP2_WINDOW_UPDATE, 0, 0, be32(kMaxWindow - 65535)) +
              testing::H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                               testing::H2Literals(testing::H2GetHead()))));
  ASSERT_TRUE(async::testing::Eventually([&] { return writing.load(); }, 5s));
  // The client keeps its socket open and silent until after this check, so the count can reach
  // zero only because the server closed the connection itself.
  EXPECT_TRUE(async::testing::Eventually([&] { return srv.server().ActiveConns() == 0; }, 10s));
  ::close(fd);
}

}  // namespace
}  // namespace ferni::lib::http
