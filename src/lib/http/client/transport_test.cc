/*
 * Tests the client transport end to end: a test starts a server, runs coroutines on a client loop
 * that send requests through a Transport, and checks the answers and often the pool's counts.
 * TestServer runs real handlers, while RawServer hands over a bare socket so that a test can send
 * malformed, cut or reset responses. Small Body and Conn classes control when request bytes become
 * available and how much a write accepts, or record what passes through. Where a test makes a
 * Transport, an inner block destroys it before the loop is drained. Comparing the X-Remote header
 * of two answers shows whether they used the same connection.
 */
#include "lib/http/client/transport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <optional>
#include <future>
#include <thread>

#include "lib/async/event.h"
#include "lib/async/timer.h"
#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/http/client/client_test_util.h"
#include "lib/http/errors.h"
#include "lib/http/test_util.h"
#include "lib/net/forwarding_conn.h"

namespace ferni::lib::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientLoop;
using testing::Handle;
using testing::TestServer;
using testing::Exchange;
using testing::Got;


// The result of NewRequest is dereferenced unchecked, so the method and URL must be valid; a test
// that needs a bad method sets it afterwards. A length of 0 leaves content_length as NewRequest
// made it, which is how the tests get a body of unknown length.
Request Req(std::string_view method, std::string url, BodyPtr body = nullptr, int64_t length = 0) {
  Request r = *NewRequest(method, url, std::move(body));
  if (length) r.content_length = length;
  return r;
}

std::string Url(const TestServer& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

// Echoes the body, with the request's view of itself in headers; the
// client's address tells connections apart.
std::shared_ptr<Handler> Echo() {
  return Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string body;
    // The body is read to its end before any header is set, because the trailer values arrive
    // after it. A read error does not stop the handler: it is reported in X-Err along with the
    // bytes that did arrive.
    Error err = co_await ReadAll(*r.body, body);
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Uri", r.request_uri);
    w.Header().Set("X-Length", std::to_string(r.content_length));
    w.Header().Set("X-Chunked", r.transfer_encoding.empty() ? "no" : "yes");
    w.Header().Set("X-Trailer", std::string(r.trailer.Get("X-T")));
    w.Header().Set("X-Err", err ? err.message() : "");
    w.Header().Set("X-Accept-Encoding", std::string(r.header.Get("Accept-Encoding")));
    co_await w.WriteString(body);
  });
}

ServerOptions With(std::shared_ptr<Handler> h) {
  ServerOptions o;
  o.handler = std::move(h);
  return o;
}

// A request body handed out in pieces, counting the reads.
class PieceBody final : public Body {
 public:
  explicit PieceBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    // The read that finds the end is counted too, so a body of three pieces that is read until EOF
    // shows four reads.
    ++reads;
    if (next_ >= pieces_.size()) co_return ErrEOF();
    // One piece is handed out per read, however much room the buffer has, so the tests know where
    // the reads split.
    const std::string& p = pieces_[next_++];
    std::memcpy(buf.data(), p.data(), p.size());
    co_return p.size();
  }
  std::atomic<int> reads{0};

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// Sends three requests over one transport, with no body, a known length and an unknown length, and
// checks the framing the server saw. The equal X-Remote values prove that each exchange left the
// connection usable for the next.
TEST(TransportTest, KeepAliveReuseAndFraming) {
  TestServer srv(With(Echo()));
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      Request a = Req("GET", Url(srv, "/a?x=1"));
      Got ga = co_await Exchange(t, a);
      EXPECT_TRUE(ga.err.ok()) << ga.err.message();
      EXPECT_EQ(ga.status, 200);
      EXPECT_EQ(ga.header.Get("X-Uri"), "/a?x=1");
      EXPECT_EQ(ga.header.Get("X-Length"), "0");

      // A known length goes as Content-Length, on the same connection.
      Request b = Req("POST", Url(srv, "/b"), BodyFromString("hello"), 5);
      Got gb = co_await Exchange(t, b);
      EXPECT_EQ(gb.body, "hello");
      EXPECT_EQ(gb.header.Get("X-Length"), "5");
      EXPECT_EQ(gb.header.Get("X-Chunked"), "no");
      EXPECT_EQ(gb.header.Get("X-Remote"), ga.header.Get("X-Remote"));

      // An unknown length goes chunked, with the trailers announced.
      auto pieces = std::make_shared<PieceBody>(std::vector<std::string>{"one ", "two ", "three"});
      Request c = Req("PUT", Url(srv, "/c"), pieces);
      c.trailer.Set("X-T", "");
      // Values of announced trailers are read once the body has ended.
      c.trailer.Set("X-T", "tail");
      Got gc = co_await Exchange(t, c);
      EXPECT_EQ(gc.body, "one two three");
      EXPECT_EQ(gc.header.Get("X-Chunked"), "yes");
      EXPECT_EQ(gc.header.Get("X-Trailer"), "tail");
      EXPECT_EQ(gc.header.Get("X-Remote"), ga.header.Get("X-Remote"));
      // One connection opened and now idle: the chunked body and its trailer were finished cleanly
      // enough for the pool to take the connection back.
      EXPECT_EQ(t.Pool().OpenCount(), 1u);
      EXPECT_EQ(t.Pool().IdleCount(), 1u);
    });
  }
  loop.Drain();
}

// A request body fed while the exchange runs (on the loop that reads it).
class PipeBody final : public Body {
 public:
  // Waits until there is data or the end has been announced, then hands out as much as fits in the
  // buffer. Bytes fed before End still go out first; EOF comes only when the data is used up.
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    // A loop rather than a single check: waking only says that something changed, and the state is
    // looked at again before going on.
    while (data_.empty() && !ended_) {
      auto ex = co_await boost::asio::this_coro::executor;
      // With the latest possible expiry the timer does not run out in practice; it serves as a
      // signal that Feed and End raise by cancelling it.
      boost::asio::steady_timer wake(ex, async::Clock::time_point::max());
      wake_ = &wake;
      (void)co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // Cleared before the timer goes out of scope, so that a later Feed or End does not cancel a
      // timer that no longer exists.
      wake_ = nullptr;
    }
    if (data_.empty()) co_return ErrEOF();
    const std::size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.erase(0, n);
    co_return n;
  }
  // Must run on the loop that reads the body, since neither the data nor the timer pointer is
  // locked. With no read waiting the bytes are just stored, and the next Read takes them without
  // suspending.
  void Feed(std::string_view s) {
    data_ += s;
    if (wake_) wake_->cancel();
  }
  // After this, a Read that finds no data left returns EOF instead of waiting.
  void End() {
    ended_ = true;
    if (wake_) wake_->cancel();
  }

 private:
  std::string data_;
  bool ended_ = false;
  // Points at a timer in the frame of the suspended Read, null when none waits. There is room for
  // one pointer, so only one Read may be pending at a time.
  boost::asio::steady_timer* wake_ = nullptr;
};

// Request and response bodies run at the same time here: the client holds back each piece until
// the echo of the previous one has arrived. A transport that sent the whole body before reading
// the response would hang.
TEST(TransportTest, FullDuplexStreaming) {
  // Echoes each piece as it arrives.
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    (void)ResponseController(w).EnableFullDuplex();
    // The head goes out before the handler reads anything. The client feeds its first piece only
    // after RoundTrip has returned, so without this flush both sides would wait for each other.
    co_await w.WriteHeader(200);
    co_await ResponseController(w).Flush();
    char buf[256];
    for (;;) {
      Result<std::size_t> n = co_await r.body->Read(buf);
      if (!n.ok()) break;
      co_await w.WriteString("echo:" + std::string(buf, *n) + ";");
      co_await ResponseController(w).Flush();
    }
  })));
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      auto pipe = std::make_shared<PipeBody>();
      Request r = Req("POST", Url(srv, "/"), pipe);
      Result<ResponsePtr> resp = co_await t.RoundTrip(r);
      EXPECT_TRUE(resp.ok()) << resp.error().message();
      // A coroutine cannot contain the plain return that the ASSERT macros use, so the tests check
      // with EXPECT and leave with co_return.
      if (!resp.ok()) co_return;
      Body& body = *(*resp)->body;
      // Each piece goes out only after the previous echo came back.
      for (std::string piece : {"one", "two", "three"}) {
        pipe->Feed(piece);
        const std::string want = "echo:" + piece + ";";
        std::string got;
        char buf[64];
        // An echo may arrive in several reads. For "one" the loop collects 9 bytes, the length of
        // "echo:one;", and then stops, because a further read would wait for a piece not yet fed.
        while (got.size() < want.size()) {
          Result<std::size_t> n = co_await body.Read(buf);
          if (!n.ok()) break;
          got.append(buf, *n);
        }
        EXPECT_EQ(got, want);
      }
      // Ending the request body ends the handler's read loop, and with it the response; that is
      // why the read to the end below finishes and finds nothing more.
      pipe->End();
      std::string rest;
      EXPECT_TRUE((co_await ReadAll(body, rest)).ok());
      EXPECT_EQ(rest, "");
    });
    // Both directions ended normally, so the connection is back in the pool.
    EXPECT_EQ(t.Pool().IdleCount(), 1u);
  }
  loop.Drain();
}

// The body ends after 3 of the 5 declared bytes. The server would go on waiting for the other two,
// so the connection cannot carry another request and the exchange must fail.
TEST(TransportTest, ContentLengthMismatchFails) {
  TestServer srv(With(Echo()));
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("POST", Url(srv, "/"), BodyFromString("abc"), 5);
      Got g = co_await Exchange(t, r);
      EXPECT_NE(g.err.message().find("ContentLength=5 with Body length 3"), std::string::npos) << g.err.message();
      // The connection is gone; the next request works on a new one.
      Request ok = Req("GET", Url(srv, "/"));
      Got g2 = co_await Exchange(t, ok);
      EXPECT_EQ(g2.status, 200);
    });
  }
  loop.Drain();
}

// A body of declared length ends with its last byte: it is not read again
// to see its end, and bytes past the length never go out.
TEST(TransportTest, DeclaredLengthEndsTheBody) {
  TestServer srv(With(Echo()));
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      auto pieces = std::make_shared<PieceBody>(std::vector<std::string>{"ab", "c"});
      Request r = Req("POST", Url(srv, "/"), pieces, 3);
      Got g = co_await Exchange(t, r);
      EXPECT_FALSE(g.err) << g.err.message();
      EXPECT_EQ(g.body, "abc");
      // "ab" and "c" make up the declared 3 bytes, so two reads are enough; a third would mean
      // that the transport went looking for EOF.
      EXPECT_EQ(pieces->reads, 2);
      Request longer = Req("POST", Url(srv, "/"), BodyFromString("abcdef"), 3);
      Got g2 = co_await Exchange(t, longer);
      EXPECT_FALSE(g2.err) << g2.err.message();
      EXPECT_EQ(g2.body, "abc");
      // The server sees the declared length of 3 and exactly "abc", although the body object holds
      // six bytes.
      EXPECT_EQ(g2.header.Get("X-Length"), "3");
    });
  }
  loop.Drain();
}

// A request body whose pieces are at hand (ReadNow gives them) or come
// only through a Read that waits; a piece "!" fails.
class HandyBody final : public Body {
 public:
  // A piece with at_hand set can be taken by ReadNow; otherwise ReadNow declines and the transport
  // has to call Read.
  struct Piece {
    std::string bytes;
    bool at_hand;
  };
  explicit HandyBody(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    // Counts the calls of the waiting Read alone. The tests compare it to see whether the
    // transport used ReadNow wherever it could.
    ++waits;
    co_return take(buf);
  }
  std::optional<Result<std::size_t>> ReadNow(std::span<char> buf) override {
    // Past the last piece this does not return nullopt but goes on to take, which reports EOF: the
    // end of the body is known without waiting as well.
    if (next_ < pieces_.size() && !pieces_[next_].at_hand) return std::nullopt;
    return take(buf);
  }
  // Joins the pieces as they were given, including the "!" marker, which is never sent as data;
  // the caller must allow for its one byte.
  std::string All() const {
    std::string all;
    for (const Piece& p : pieces_) all += p.bytes;
    return all;
  }
  int waits = 0;

 private:
  // Shared by Read and ReadNow, so both move through the same pieces in order. A piece larger than
  // the buffer is handed out over several calls, with off_ marking how far it has gone.
  Result<std::size_t> take(std::span<char> buf) {
    if (next_ >= pieces_.size()) return ErrEOF();
    const std::string& p = pieces_[next_].bytes;
    // The position does not move on a failure, so every later call fails too and the pieces behind
    // it are never handed out.
    if (p == "!") return Error("piece failed");
    const std::size_t n = std::min(buf.size(), p.size() - off_);
    std::memcpy(buf.data(), p.data() + off_, n);
    off_ += n;
    if (off_ == p.size()) {
      ++next_;
      off_ = 0;
    }
    return n;
  }
  std::vector<Piece> pieces_;
  // next_ is the current piece and off_ the bytes of it already taken; off_ returns to 0 whenever
  // next_ advances.
  std::size_t next_ = 0, off_ = 0;
};

// A connection whose writes without waiting take at most a few bytes.
class StingyConn final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  // Offers at most the first 10 bytes of the first span to the real connection and returns its
  // count, so the caller sees a short write and has to send the rest by itself. An empty list
  // becomes one empty span.
  Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows) override {
    std::span<const char> first = data.empty() ? std::span<const char>() : data.front();
    const std::span<const char> some[] = {first.first(std::min<std::size_t>(first.size(), 10))};
    return next_->TryWrite(some, more_follows);
  }
};

// Bytes at hand go out with the head, without a writer task; whatever the
// socket does not take, or the body does not have yet, the writer sends
// after, in order.
TEST(TransportTest, BodyBytesAtHandGoOutAtOnce) {
  TestServer srv(With(Echo()));
  ClientLoop loop;
  const std::string block(64 * 1024, 'm');
  std::vector<HandyBody::Piece> big;
  // 64 blocks of 64 KiB plus 118 digits give 4194422 bytes, meant to be more than the socket takes
  // at once. The number after each block makes a lost or swapped block visible in the comparison.
  for (int i = 0; i < 64; ++i) big.push_back({block + std::to_string(i), true});
  struct Case {
    const char* name;
    std::vector<HandyBody::Piece> pieces;
    bool stingy;
    // How often the waiting Read must be called. With a gap in the middle that is 1, for "cd"
    // alone: "ab" before it and "ef" after it come through ReadNow.
    int want_waits;
    const char* want_err;
  } cases[] = {
      {"all at hand", {{"abc", true}, {"def", true}}, false, 0, nullptr},
      {"more than the socket takes", big, false, 0, nullptr},
      {"the socket takes a few bytes", {{"head and body", true}, {"more", true}}, true, 0, nullptr},
      {"a gap in the middle", {{"ab", true}, {"cd", false}, {"ef", true}}, false, 1, nullptr},
      {"nothing at hand", {{"abc", false}}, false, 1, nullptr},
      {"a failing piece", {{"ab", true}, {"!", true}, {"cd", true}}, false, 0, "piece failed"},
  };
  {
    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      TransportOptions o;
      if (c.stingy) {
        o.dial = [](async::Ctx ctx, std::string network, std::string address) -> async::Task<Result<net::ConnPtr>> {
          // DialStream keeps a reference to its options until the dial ends; a static object
          // outlives every dial.
          static const DialerOptions plain;
          Result<net::ConnPtr> conn = co_await DialStream(ctx, network, address, plain);
          if (!conn.ok()) co_return conn;
          co_return net::ConnPtr(std::make_unique<StingyConn>(std::move(*conn)));
        };
      }
      Transport t(o);
      auto body = std::make_shared<HandyBody>(c.pieces);
      const std::string want = body->All();
      // The failing case joins to "ab!cd", 5 bytes, of which the marker is no data, so 4 are
      // declared. The body then fails after 2 of them.
      const auto length = static_cast<int64_t>(want.size() - (c.want_err ? 1 : 0));
      loop.Run([&]() -> async::Task<void> {
        Request r = Req("POST", Url(srv, "/"), body, length);
        Got g = co_await Exchange(t, r);
        if (c.want_err) {
          EXPECT_NE(g.err.message().find(c.want_err), std::string::npos) << g.err.message();
        } else {
          EXPECT_FALSE(g.err) << g.err.message();
          EXPECT_EQ(g.body.size(), want.size());
          // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both strings
          // on a mismatch, and one case has more than 4 million bytes.
          EXPECT_TRUE(g.body == want);
        }
      });
      // Read after Run has returned, when the exchange is over and the count is final.
      EXPECT_EQ(body->waits, c.want_waits);
    }
  }
  loop.Drain();
}

TEST(TransportTest, ResponseTrailersAndStreaming) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    // The Trailer header must be set before the first write sends the head. It announces X-Sum,
    // whose value is set only after the body; X-Late is not announced and travels by its name
    // prefix instead.
    w.Header().Set("Trailer", "X-Sum");
    co_await w.WriteString("part1;");
    co_await ResponseController(w).Flush();
    co_await w.WriteString("part2");
    w.Header().Set("X-Sum", "42");
    w.Header().Set(std::string(kTrailerPrefix) + "X-Late", "late");
  })));
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", Url(srv, "/"));
      Got g = co_await Exchange(t, r);
      EXPECT_TRUE(g.body_err.ok()) << g.body_err.message();
      EXPECT_EQ(g.body, "part1;part2");
      EXPECT_EQ(g.trailer.Get("X-Sum"), "42");
      EXPECT_EQ(g.trailer.Get("X-Late"), "late");
      // The pool has the connection back, which requires that the trailers were read off it along
      // with the body.
      EXPECT_EQ(t.Pool().IdleCount(), 1u);
    });
  }
  loop.Drain();
}

// Responses to HEAD and those with status 204 or 304 have no body, whatever their headers say. The
// client must know this from the method and status; otherwise it would wait for bytes that do not
// come, or take the next response for a body.
TEST(TransportTest, BodilessResponsesKeepTheConnection) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    w.Header().Set("X-Remote", r.remote_addr);
    if (r.url.path == "/204") {
      co_await w.WriteHeader(204);
    } else if (r.url.path == "/304") {
      // A Content-Length of 100 on a 304 describes the body that a 200 would have had. None of
      // those bytes follow.
      w.Header().Set("Content-Length", "100");
      co_await w.WriteHeader(304);
    } else {
      w.Header().Set("Content-Length", "11");
      co_await w.WriteString("hello world");
    }
  })));
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      std::string remote;
      // The plain GET comes last on purpose: its "hello world" must arrive whole on the connection
      // that carried the three bodiless answers.
      for (auto [method, path] : {std::pair{"HEAD", "/"}, {"GET", "/204"}, {"GET", "/304"}, {"GET", "/"}}) {
        Request r = Req(method, Url(srv, path));
        Got g = co_await Exchange(t, r);
        EXPECT_TRUE(g.err.ok()) << path << ": " << g.err.message();
        EXPECT_EQ(g.body, std::string(method) == "GET" && std::string(path) == "/" ? "hello world" : "") << path;
        // The first answer sets the address that the later ones must repeat.
        if (remote.empty()) remote = std::string(g.header.Get("X-Remote"));
        EXPECT_EQ(g.header.Get("X-Remote"), remote) << path;
      }
    });
  }
  loop.Drain();
}

TEST(TransportTest, ExpectContinue) {
  std::atomic<int> handled{0};
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    ++handled;
    // This path answers without touching the body, so the server has no cause to send 100 Continue
    // and the client gets the final status instead.
    if (r.url.path == "/deny") {
      co_await w.WriteHeader(401);
      co_return;
    }
    std::string body;
    (void)co_await ReadAll(*r.body, body);
    co_await w.WriteString(body);
  })));
  ClientLoop loop;
  {
    TransportOptions o;
    // Far above the 5 seconds checked below: if the body went out only because this timeout ran
    // out, the time check would fail. A quick answer shows that 100 Continue released it.
    o.expect_continue_timeout = kSecond * 10;
    Transport t(o);
    loop.Run([&]() -> async::Task<void> {
      // The body waits for 100 Continue, which the server sends once the
      // handler reads.
      auto body = std::make_shared<PieceBody>(std::vector<std::string>{"payload"});
      Request r = Req("POST", Url(srv, "/"), body, 7);
      r.header.Set("Expect", "100-continue");
      const auto start = async::Clock::now();
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.body, "payload");
      EXPECT_LT(async::Clock::now() - start, 5s);

      // A final answer instead: the body is never read.
      auto unsent = std::make_shared<PieceBody>(std::vector<std::string>{"secret"});
      Request d = Req("POST", Url(srv, "/deny"), unsent, 6);
      d.header.Set("Expect", "100-continue");
      Got gd = co_await Exchange(t, d);
      EXPECT_EQ(gd.status, 401);
      // Not a single read, so the transport did not even fetch the body ahead of the server's
      // decision.
      EXPECT_EQ(unsent->reads.load(), 0);
    });
  }
  loop.Drain();
}

TEST(TransportTest, Informational) {
  testing::RawServer raw([](int fd) {
    testing::ReadUntil(fd, "\r\n\r\n");
    // Two interim responses and the final one arrive in a single send, so the client must split
    // them by their own ends and not stop at the first head.
    testing::SendAll(fd,
                     "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                     "HTTP/1.1 102 Processing\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      std::vector<std::pair<int, std::string>> seen;
      auto opts = std::make_shared<ClientRequestOptions>();
      // Called once per interim response, in order of arrival. Returning an empty Error lets the
      // exchange go on.
      opts->got_1xx = [&](int code, const Header& h) -> async::Task<Error> {
        seen.emplace_back(code, std::string(h.Get("Link")));
        co_return Error();
      };
      Request r = Req("GET", "http://" + raw.Address() + "/");
      // The options travel inside the request's context, so they apply to this request alone and
      // not to the transport.
      r.SetContext(WithClientRequestOptions(async::Background(), opts));
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.body, "ok");
      EXPECT_EQ(seen.size(), 2u);
      // Leaves before the elements are indexed if the count is wrong, since the expectation above
      // does not stop the test.
      if (seen.size() != 2) co_return;
      EXPECT_EQ(seen[0], (std::pair<int, std::string>{103, "</style.css>; rel=preload"}));
      EXPECT_EQ(seen[1].first, 102);
    });
  }
  loop.Drain();
}

// Each case sends one bad response head and expects the round trip itself to fail with a fitting
// message. Accepting such heads would leave the end of the response open to interpretation, above
// all with conflicting lengths or a length next to chunked.
TEST(TransportTest, MalformedResponsesAreRefused) {
  struct Case {
    const char* name;
    const char* response;
    const char* want;  // in the error
  };
  const Case cases[] = {
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "bare LF"},
      {"no status", "HTTP/1.1 OK\r\n\r\n", "malformed HTTP status code"},
      {"garbage", "hello there\r\n\r\n", "malformed HTTP response"},
      {"version", "HTTP/2.0 200 OK\r\n\r\n", "unsupported HTTP version"},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "both Transfer-Encoding and Content-Length"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "conflicting Content-Length"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length"},
      {"coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer encoding"},
      {"field name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "invalid header name"},
      {"folding", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "obsolete line folding"},
      {"closed", "", "server closed connection before response"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // A new server and transport for each case, so no connection or pool state carries over from
    // the one before. The empty response stands for a server that closes without answering.
    testing::RawServer raw([&](int fd) {
      testing::ReadUntil(fd, "\r\n\r\n");
      testing::SendAll(fd, c.response);
    });
    ClientLoop loop;
    {
      Transport t;
      loop.Run([&]() -> async::Task<void> {
        Request r = Req("GET", "http://" + raw.Address() + "/");
        Got g = co_await Exchange(t, r);
        EXPECT_NE(g.err.message().find(c.want), std::string::npos) << c.name << ": " << g.err.message();
      });
    }
    loop.Drain();
  }
}

// A server that resets the connection right after some bytes: the reset
// comes in with them, and must end the exchange at once however the
// reads went (never a wait for bytes that cannot come).
TEST(TransportTest, AResetThatComesWithTheLastBytesEndsTheExchange) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent apart, the reset right after the last
    bool head_fails;                  // else the body read fails
  };
  // The two cases with a length are cut short of their 10 bytes. The one without a length would
  // count as complete on an ordinary close, so there only the reset tells the client that the body
  // was cut.
  const Case cases[] = {
      {"cut head", {"HTTP/1.1 200 OK\r\nContent-"}, true},
      {"cut body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}, false},
      {"body until close", {"HTTP/1.1 200 OK\r\n\r\nabcd"}, false},
      {"second read cut", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", "cd"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer raw([&](int fd) {
      testing::ReadUntil(fd, "\r\n\r\n");
      for (const std::string& piece : c.pieces) {
        // The pause lets the client take in each piece with a read of its own, so that the reset
        // meets the last piece alone.
        std::this_thread::sleep_for(20ms);
        testing::SendAll(fd, piece);
      }
      sockaddr reset{};
      reset.sa_family = AF_UNSPEC;  // a TCP socket "connected" to nothing sends a reset
      (void)::connect(fd, &reset, sizeof reset);
    });
    ClientLoop loop;
    {
      Transport t;
      loop.Run([&]() -> async::Task<void> {
        // The limit turns a missed reset into a deadline error after 5 seconds instead of a test
        // that hangs; the check on ErrDeadlineExceeded below tells the two apart.
        auto [ctx, cancel] = async::WithTimeout(async::Background(), 5s);
        Request r = Req("GET", "http://" + raw.Address() + "/");
        r.SetContext(ctx);
        Got g = co_await Exchange(t, r);
        // A cut head fails the round trip. In the other cases the head is whole, so g.err must
        // stay empty and the error must come from reading the body.
        const Error& err = c.head_fails ? g.err : g.body_err;
        EXPECT_TRUE(err) << "the exchange ended well";
        EXPECT_FALSE(Is(err, ErrDeadlineExceeded())) << "the reset was waited past";
        if (!c.head_fails) EXPECT_FALSE(g.err) << g.err.message();
      });
    }
    loop.Drain();
  }
}

// A response whose last bytes come with a reset is whole; the connection
// is not, and the next request must not be lost on it.
TEST(TransportTest, AResetAfterAWholeResponseCostsOnlyTheConnection) {
  std::atomic<int> conns{0};
  testing::RawServer raw([&](int fd) {
    // The counter gives just the first connection the reset; the second one behaves well.
    const bool first = conns++ == 0;
    testing::ReadUntil(fd, "\r\n\r\n");
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (first) {
      sockaddr reset{};
      reset.sa_family = AF_UNSPEC;
      (void)::connect(fd, &reset, sizeof reset);
      return;
    }
    std::string rest;
    // Keeps the second connection open until the client closes it or sends more, so that its end
    // cannot disturb the second answer.
    testing::ReadUntil(fd, "\r\n\r\n", &rest);
  });
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      for (int i = 0; i < 2; ++i) {
        auto [ctx, cancel] = async::WithTimeout(async::Background(), 5s);
        Request r = Req("GET", "http://" + raw.Address() + "/");
        r.SetContext(ctx);
        Got g = co_await Exchange(t, r);
        EXPECT_FALSE(g.err) << i << ": " << g.err.message();
        EXPECT_EQ(g.body, "ok") << i;
        // (Time for the reset to arrive while the connection is idle.)
        co_await async::Sleep(async::Background(), 20ms);
      }
    });
  }
  loop.Drain();
  // One connection per request: the reset one was not used again, and the second request did not
  // need a further try.
  EXPECT_EQ(conns.load(), 2);
}

// The head is fine in these cases and the trouble lies in the body: the bytes before the failure
// must still reach the caller, followed by the error. The last case is a valid body that ends with
// the connection.
TEST(TransportTest, MalformedBodies) {
  struct Case {
    const char* name;
    const char* response;
    const char* body;      // read before the failure
    const char* want_err;  // the body's error
  };
  const Case cases[] = {
      {"short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc", "unexpected EOF"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX", "abc", "malformed chunked"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", ""},
  };
  for (const Case& c : cases) {
    testing::RawServer raw([&](int fd) {
      testing::ReadUntil(fd, "\r\n\r\n");
      testing::SendAll(fd, c.response);
    });
    ClientLoop loop;
    {
      Transport t;
      loop.Run([&]() -> async::Task<void> {
        Request r = Req("GET", "http://" + raw.Address() + "/");
        Got g = co_await Exchange(t, r);
        EXPECT_TRUE(g.err.ok()) << c.name << ": " << g.err.message();
        EXPECT_EQ(g.body, c.body) << c.name;
        // An empty want_err means that the body must end without an error.
        if (*c.want_err) {
          EXPECT_NE(g.body_err.message().find(c.want_err), std::string::npos) << c.name << ": " << g.body_err.message();
        } else {
          EXPECT_TRUE(g.body_err.ok()) << c.name << ": " << g.body_err.message();
        }
        // None of these connections may be kept: two have lost their framing, and the third ended
        // its body by closing.
        EXPECT_EQ(t.Pool().OpenCount(), 0u) << c.name;
      });
    }
    loop.Drain();
  }
}

TEST(TransportTest, ResponseHeaderTimeout) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    (void)co_await async::Sleep(async::Background(), 2s);
    co_await w.WriteString("late");
  })));
  ClientLoop loop;
  {
    TransportOptions o;
    // The handler sleeps for 2 seconds, the limit is 100 ms and the test allows 1.5 seconds, so
    // passing the time check proves that the client did not wait for the answer.
    o.response_header_timeout = kMillisecond * 100;
    Transport t(o);
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", Url(srv, "/"));
      const auto start = async::Clock::now();
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.err.message(), "http: timeout awaiting response headers");
      EXPECT_TRUE(Is(g.err, ErrDeadlineExceeded()));  // a timeout: the proxy answers 504
      EXPECT_LT(async::Clock::now() - start, 1500ms);
    });
  }
  loop.Drain();
}

TEST(TransportTest, ContextEndsExchange) {
  async::Event release;
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    // On /slow-head nothing is sent for 2 seconds, so the context ends before there is a head. On
    // other paths "first;" goes out at once and the body then stalls.
    if (r.url.path == "/slow-head") (void)co_await async::Sleep(async::Background(), 2s);
    co_await w.WriteString("first;");
    co_await ResponseController(w).Flush();
    (void)co_await async::Sleep(async::Background(), 2s);
  })));
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      // Before the head: the round trip fails with the context's error.
      auto [ctx, cancel] = async::WithTimeout(async::Background(), 100ms);
      Request r = Req("GET", Url(srv, "/slow-head"));
      r.SetContext(ctx);
      Got g = co_await Exchange(t, r);
      EXPECT_TRUE(Is(g.err, ErrDeadlineExceeded())) << g.err.message();

      // While the body streams: the next read fails.
      auto [ctx2, cancel2] = async::WithCancel(async::Background());
      Request b = Req("GET", Url(srv, "/slow-body"));
      b.SetContext(ctx2);
      Result<ResponsePtr> resp = co_await t.RoundTrip(b);
      EXPECT_TRUE(resp.ok());
      if (!resp.ok()) co_return;
      char buf[64];
      // This read must succeed before the cancel, which shows that the body was already streaming
      // when the context ended.
      Result<std::size_t> n = co_await (*resp)->body->Read(buf);
      EXPECT_TRUE(n.ok());
      // The server is still asleep at this point, so the next read has nothing to return and can
      // end early only through the context.
      cancel2();
      Result<std::size_t> n2 = co_await (*resp)->body->Read(buf);
      EXPECT_TRUE(!n2.ok() && Is(n2.error(), ErrCanceled())) << (n2.ok() ? "read" : n2.error().message());
    });
  }
  loop.Drain();
}

TEST(TransportTest, DialFailures) {
  ClientLoop loop;
  {
    // A port nobody listens on.
    int port = 0;
    {
      // The server exists just long enough to learn a free port; once it is gone, a dial to that
      // port is refused.
      testing::RawServer gone([](int) {});
      port = gone.Port();
    }
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", "http://127.0.0.1:" + std::to_string(port) + "/");
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.err.message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

      // An unsupported scheme is reported by name, with no dial error in front.
      Request u = Req("GET", "ftp://127.0.0.1/");
      Got gu = co_await Exchange(t, u);
      EXPECT_EQ(gu.err.message(), "unsupported protocol scheme \"ftp\"");
    });
  }
  {
    // A dial that hangs is bounded by the request's context; the
    // per-request dial override is what gets called.
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      auto opts = std::make_shared<ClientRequestOptions>();
      std::string dialed;
      // Never connects: it waits until the context ends and returns that reason. The %w keeps it
      // wrapped, so that Is still finds the deadline error in what Exchange reports.
      opts->dial = [&](async::Ctx ctx, std::string network, std::string address) -> async::Task<Result<net::ConnPtr>> {
        dialed = network + " " + address;
        Error ended = co_await async::Wait(ctx);
        co_return Errorf("dial %s %s: %w", network, address, ended);
      };
      // The timeout wraps the context that holds the options, so one context carries both to the
      // dial.
      auto [ctx, cancel] = async::WithTimeout(WithClientRequestOptions(async::Background(), opts), 50ms);
      Request r = Req("GET", "http://upstream.test/");
      r.SetContext(ctx);
      Got g = co_await Exchange(t, r);
      // The URL has no port; port 80 was added for http before the override was called.
      EXPECT_EQ(dialed, "tcp upstream.test:80");
      EXPECT_TRUE(Is(g.err, ErrDeadlineExceeded())) << g.err.message();
    });
  }
  {
    // DialStream's own limit.
    loop.Run([&]() -> async::Task<void> {
      const DialerOptions defaults;
      // The .invalid top-level domain is reserved and never resolves, so the lookup fails on every
      // network that keeps to the standard.
      const std::string network = "tcp", address = "no-such-host.invalid:80";
      Result<net::ConnPtr> c = co_await DialStream(async::Background(), network, address, defaults);
      EXPECT_EQ(c.ok() ? std::string() : c.error().message(), "dial tcp: lookup no-such-host.invalid: no such host");
    });
  }
  loop.Drain();
}

TEST(TransportTest, DialerLookupReplacesTheSystemResolver) {
  testing::RawServer srv([](int) {});
  ClientLoop loop;
  // Records the calls of the lookup function, to show afterwards which addresses were resolved at
  // all.
  std::vector<std::string> asked;
  DialerOptions opts;
  opts.lookup = [&](async::Ctx, std::string network, std::string host)
      -> async::Task<Result<std::vector<std::string>>> {
    asked.push_back(network + " " + host);
    // The text is passed on as it stands, with "dial tcp4: " in front, so a custom resolver
    // controls its own part of the message.
    if (host == "gone.test") co_return Error("lookup gone.test on 127.0.0.9:53: no such host");
    // The IPv6 address is skipped for tcp4; the first reachable one wins.
    co_return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  const std::string port = std::to_string(srv.Port());
  loop.Run([&]() -> async::Task<void> {
    struct Case {
      std::string address, want;
    } cases[] = {
        {"named.test:" + port, ""},
        {"127.0.0.1:" + port, ""},  // a literal is not looked up
        {"gone.test:" + port, "dial tcp4: lookup gone.test on 127.0.0.9:53: no such host"},
        {"named.test:http", "dial tcp4 named.test:http: unknown port"},
    };
    for (const Case& c : cases) {
      Result<net::ConnPtr> conn = co_await DialStream(async::Background(), "tcp4", c.address, opts);
      EXPECT_EQ(conn.ok() ? std::string() : conn.error().message(), c.want) << c.address;
      if (conn.ok()) {
        EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + port);
      }
    }
  });
  // Two lookups for four dials: the literal address needs none, and the port name "http" is
  // refused before the host is resolved.
  EXPECT_EQ(asked, (std::vector<std::string>{"tcp4 named.test", "tcp4 gone.test"}));
  loop.Drain();
}

// Ports must be decimal numbers from 0 to 65535 as far as these cases go: a service name, 65536
// and -1 are all refused, with the address repeated in the error. A single successful dial shows
// that a literal with a good port gets through.
TEST(TransportTest, LiteralAddressesAreDialledWithoutALookupAndPortsAreChecked) {
  testing::RawServer srv([](int) {});
  ClientLoop loop;
  const std::string port = std::to_string(srv.Port());
  loop.Run([&]() -> async::Task<void> {
    struct Case {
      std::string address, want;
    } cases[] = {
        {"127.0.0.1:" + port, ""},
        {"127.0.0.1:http", "dial tcp 127.0.0.1:http: unknown port"},
        {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: unknown port"},
        {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: unknown port"},
        {"localhost:65536", "dial tcp localhost:65536: unknown port"},  // names too: not wrapped to 0
    };
    for (const Case& c : cases) {
      // The temporary options live until the end of the full expression, which includes the
      // co_await, so the reference stays valid for the whole dial.
      Result<net::ConnPtr> conn = co_await DialStream(async::Background(), "tcp", c.address, DialerOptions());
      EXPECT_EQ(conn.ok() ? std::string() : conn.error().message(), c.want) << c.address;
      if (conn.ok()) EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + port);
    }
  });
  loop.Drain();
}

// A listener on [::1]:port whose accept queue is full, so that further
// connection attempts to it hang instead of being refused.
class StalledV6Listener {
 public:
  explicit StalledV6Listener(int port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With IPV6_V6ONLY the socket leaves the IPv4 side of the port alone; the test's IPv4 server
    // already listens on the same number.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    // The backlog is 0 and nothing ever accepts, so the three connection attempts below are more
    // than the queue holds. ok_ stays false where IPv6 loopback is missing or the port is taken.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 0) == 0;
    for (int i = 0; ok_ && i < 3; i++) {
      // Non-blocking, because an attempt that finds the queue full would otherwise hang the
      // constructor.
      int c = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
  }
  ~StalledV6Listener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // Kept open for the life of the listener: the queue must stay full while the test dials.
  std::vector<int> fillers_;
};

TEST(TransportTest, DialerFallsBackToTheOtherAddressFamily) {
  testing::RawServer srv([](int) {});  // IPv4 only
  const std::string port = std::to_string(srv.Port());
  ClientLoop loop;
  // Gives the IPv6 address first, which makes IPv6 the family that starts alone and IPv4 the
  // fallback.
  auto lookup = [](async::Ctx, std::string, std::string) -> async::Task<Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  struct Case {
    const char* name;
    bool stalled_v6;  // else refused
    Duration fallback_delay;
    std::string want;  // error; empty: connected over IPv4
  } cases[] = {
      // The IPv6 attempt hangs; IPv4 starts after the (default) delay.
      {"stalled, default delay", true, Duration(), ""},
      {"stalled, short delay", true, kMillisecond * 5, ""},
      // Turned off: the hanging attempt uses up the whole dial.
      {"stalled, no fallback", true, Duration(-1), "dial tcp [::1]:" + port + ": i/o timeout"},
      // A refused first family does not wait for the delay.
      {"refused, long delay", false, kSecond * 3600, ""},
  };
  for (const Case& c : cases) {
    std::optional<StalledV6Listener> stalled;
    if (c.stalled_v6) {
      // The listener takes the IPv4 server's port number, since the dial uses one port for both
      // addresses. It lives for one case only, so in the refused case nothing listens on ::1.
      stalled.emplace(srv.Port());
      if (!stalled->ok()) GTEST_SKIP() << "no IPv6 loopback";
    }
    DialerOptions opts;
    opts.lookup = lookup;
    opts.fallback_delay = c.fallback_delay;
    // A case that expects a timeout waits it out, so it gets 1 second. The others get 20, far less
    // than the one-hour delay of the last case: success there shows that a refusal starts the
    // other family at once.
    opts.timeout = kSecond * (c.want.empty() ? 20 : 1);
    loop.Run([&]() -> async::Task<void> {
      Result<net::ConnPtr> conn = co_await DialStream(async::Background(), "tcp", "named.test:" + port, opts);
      EXPECT_EQ(conn.ok() ? std::string() : conn.error().message(), c.want) << c.name;
      if (conn.ok()) {
        EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + port) << c.name;
      }
    });
  }
  // Both families refused: the first family's error.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);
  const std::string closed = std::to_string(ntohs(sa.sin_port));
  loop.Run([&]() -> async::Task<void> {
    DialerOptions opts;
    opts.lookup = lookup;
    Result<net::ConnPtr> conn = co_await DialStream(async::Background(), "tcp", "named.test:" + closed, opts);
    // IPv4 was refused as well, but the error names [::1], the address the lookup listed first.
    EXPECT_EQ(conn.ok() ? std::string() : conn.error().message(),
              "dial tcp [::1]:" + closed + ": connect: connection refused");
  });
  loop.Drain();
}

// Records the buffer of every read and the size of every write.
class RecordingConn final : public net::ForwardingConn {
 public:
  // The vectors belong to the test and must outlive the connection, which may sit in the
  // transport's pool; the test therefore declares them before the transport.
  RecordingConn(net::ConnPtr next, std::vector<std::size_t>* reads, std::vector<std::size_t>* writes)
      : ForwardingConn(std::move(next)), reads_(reads), writes_(writes) {}
  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    // Notes the room offered by the caller, not the bytes received, so the figure shows the size
    // of the transport's read buffer.
    reads_->push_back(buf.size());
    return next_->ReadSome(buf);
  }
  async::Task<Error> Write(std::span<const std::span<const char>> data) override {
    // The pieces of one gathered write are added up and recorded as a single entry, so head and
    // body sent together count once.
    std::size_t n = 0;
    for (const auto& piece : data) n += piece.size();
    writes_->push_back(n);
    return next_->Write(data);
  }
  using Conn::Write;
  Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows) override {
    Result<std::size_t> n = next_->TryWrite(data, more_follows);
    // Only bytes that were really taken are recorded. An attempt that fails or takes nothing adds
    // no entry, so it does not distort the count of writes.
    if (n.ok() && *n > 0) writes_->push_back(*n);
    return n;
  }

 private:
  std::vector<std::size_t>* reads_;
  std::vector<std::size_t>* writes_;
};

TEST(TransportTest, H1BufferSizes) {
  TestServer srv(With(Echo()));
  ClientLoop loop;
  const std::string body(5000, 'b');
  struct Case {
    std::size_t read_size, write_size;
    std::size_t want_head_read;  // the buffer of the connection's first read
    // The 5000 body bytes decide the count: 5 writes of 1000, 2 of 2500, and 10 with the smallest
    // size, as 5000 / 512 is just under 9.8.
    std::size_t want_writes;     // the head goes with the first piece of the body
  } cases[] = {
      {0, 0, 8192, 1},
      {600, 1000, 600, 5},
      {64 * 1024, 2500, 64 * 1024, 2},
      {1, 1, 512, 10},  // raised to the smallest size
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> reads, writes;
    TransportOptions o;
    o.read_buffer_size = c.read_size;
    o.write_buffer_size = c.write_size;
    o.dial = [&](async::Ctx ctx, std::string network, std::string address) -> async::Task<Result<net::ConnPtr>> {
      static const DialerOptions plain;
      Result<net::ConnPtr> conn = co_await DialStream(ctx, network, address, plain);
      if (!conn.ok()) co_return conn;
      co_return net::ConnPtr(std::make_unique<RecordingConn>(std::move(*conn), &reads, &writes));
    };
    Transport t(o);
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("POST", Url(srv, "/"), BodyFromString(body), static_cast<int64_t>(body.size()));
      Got g = co_await Exchange(t, r);
      EXPECT_TRUE(g.err.ok()) << g.err.message();
      EXPECT_EQ(g.body, body);
    });
    SCOPED_TRACE(::testing::Message() << "read " << c.read_size << ", write " << c.write_size);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), c.want_head_read);
    EXPECT_EQ(writes.size(), c.want_writes);
    // With a size of 0 the default applies and the whole body fits in one piece; a size of 1 is
    // raised to 512, as the transport does.
    const std::size_t piece = c.write_size == 0 ? body.size() : std::max<std::size_t>(c.write_size, 512);
    // The first write is left out because it also holds the head and may exceed the size of a
    // piece.
    for (std::size_t i = 1; i < writes.size(); i++) EXPECT_LE(writes[i], piece);
  }
  loop.Drain();
}

// Both answers came whole, over the one connection the pool opened.
void ExpectOneConnectionServedBoth(Transport& t, const Got& a, const Got& b) {
  EXPECT_EQ(a.body, "done");
  EXPECT_EQ(b.body, "done");
  EXPECT_EQ(a.header.Get("X-Remote"), b.header.Get("X-Remote"));
  EXPECT_EQ(t.Pool().OpenCount(), 1u);
}

// With one connection allowed per host, a second request has to wait for the first to finish, and
// a third gives up when its context ends. The giving up must not disturb the waiter in front of
// it.
TEST(TransportTest, PoolLimitsAndWaiting) {
  async::Event release;
  std::atomic<int> inside{0};
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    ++inside;
    if (r.url.path == "/hold") co_await release.Wait();
    w.Header().Set("X-Remote", r.remote_addr);
    co_await w.WriteString("done");
  })));
  ClientLoop loop;
  {
    TransportOptions o;
    o.max_conns_per_host = 1;
    Transport t(o);
    // The first request holds the only connection; the second waits for it.
    auto first = loop.Start([&]() -> async::Task<Got> {
      Request r = Req("GET", Url(srv, "/hold"));
      co_return co_await Exchange(t, r);
    });
    // The second request starts only when the first is inside the handler, so the single
    // connection is certainly taken by then.
    ASSERT_TRUE(async::testing::Eventually([&] { return inside.load() == 1; }));
    auto second = loop.Start([&]() -> async::Task<Got> {
      Request r = Req("GET", Url(srv, "/next"));
      co_return co_await Exchange(t, r);
    });
    // A waiter whose context ends gives up.
    Got gave_up = loop.Run([&]() -> async::Task<Got> {
      auto [ctx, cancel] = async::WithTimeout(async::Background(), 50ms);
      Request r = Req("GET", Url(srv, "/other"));
      r.SetContext(ctx);
      co_return co_await Exchange(t, r);
    });
    EXPECT_TRUE(Is(gave_up.err, ErrDeadlineExceeded())) << gave_up.err.message();
    // Gives a request that slipped past the limit time to reach the handler; the count must still
    // be 1.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inside.load(), 1);
    release.Set();
    Got a = first.get();
    Got b = second.get();
    ExpectOneConnectionServedBoth(t, a, b);
  }
  loop.Drain();
}

TEST(TransportTest, ABusyConnectionWhoseAnswerIsInGetsReusedBeforeADial) {
  async::Event go;
  std::atomic<int> inside{0};
  std::atomic<bool> sent{false};
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    ++inside;
    co_await go.Wait();
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("Content-Length", "4");
    co_await w.WriteString("done");
    (void)co_await ResponseController(w).Flush();
    // Set after the flush, so once the client sees it the whole answer has been handed to the
    // socket.
    sent = true;
  })));
  ClientLoop loop;
  {
    Transport t(TransportOptions{});
    auto first = loop.Start([&]() -> async::Task<Got> {
      Request r = Req("GET", Url(srv, "/"));
      co_return co_await Exchange(t, r);
    });
    ASSERT_TRUE(async::testing::Eventually([&] { return inside.load() == 1; }));
    // The loop is held while the first answer comes in: the second request
    // then finds the only connection busy, with its answer among the work
    // the loop has at hand.
    Got b = loop.Run([&]() -> async::Task<Got> {
      go.Set();
      // Blocks the client loop's thread on purpose: nothing on this loop can process the first
      // answer until this coroutine suspends. The short sleep afterwards lets the bytes arrive.
      EXPECT_TRUE(async::testing::Eventually([&] { return sent.load(); }));
      std::this_thread::sleep_for(20ms);
      // Gives the loop one turn before the second request starts, without waiting for the first
      // exchange to finish.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      Request r = Req("GET", Url(srv, "/"));
      co_return co_await Exchange(t, r);
    });
    Got a = first.get();
    ExpectOneConnectionServedBoth(t, a, b);
  }
  loop.Drain();
}

TEST(TransportTest, LoopsTrimmingAtOnceKeepTheIdleLimit) {
  // Every loop's connection goes idle at about the same moment, so their
  // loops trim the surplus together: one connection stays, not none. The
  // same holds for the limit per host and the limit in all.
  TestServer srv(With(Echo()));
  constexpr std::size_t kLoops = 8;
  ClientLoop loops(kLoops);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TransportOptions o;
    // Even rounds test the limit per host. Odd rounds set that one to 100, well above the 8
    // connections, so that only the limit in all can do the trimming.
    if (round % 2 == 0) {
      o.max_idle_conns_per_host = 1;
    } else {
      o.max_idle_conns_per_host = 100;
      o.max_idle_conns = 1;
    }
    Transport t(o);
    std::vector<std::future<Got>> got;
    for (std::size_t i = 0; i < kLoops; ++i) {
      // The loop index is passed as the argument after the lambda, so each request runs on a loop
      // of its own and the lambda does not depend on i.
      got.push_back(loops.Start([&]() -> async::Task<Got> {
        Request r = Req("GET", Url(srv, "/"));
        co_return co_await Exchange(t, r);
      }, i));
    }
    for (auto& g : got) EXPECT_EQ(g.get().status, 200);
    EXPECT_TRUE(async::testing::Eventually([&] { return t.Pool().OpenCount() == 1u; }));
    // Looks again after a pause: loops that each counted the same surplus could close the last
    // connection a little later, which the first check would miss.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.Pool().OpenCount(), 1u);
    EXPECT_EQ(t.Pool().IdleCount(), 1u);
  }
  loops.Drain();
}

TEST(TransportTest, PerHostLimitsSpanLoops) {
  TestServer srv(With(Echo()));
  ClientLoop loops(2);
  // Runs one request on the given loop and waits for it, so the two requests below follow each
  // other and the first connection is idle when the second starts.
  auto get = [&](Transport& t, int loop) {
    return loops.Run([&]() -> async::Task<Got> {
      Request r = Req("GET", Url(srv, "/"));
      co_return co_await Exchange(t, r);
    }, loop);
  };
  // Runs the same steps for both limits through a pointer to member; in each round one of them is
  // 1 and the other keeps its default.
  for (int TransportOptions::*limit : {&TransportOptions::max_conns_per_host, &TransportOptions::max_idle_conns_per_host}) {
    TransportOptions o;
    o.*limit = 1;
    Transport t(o);
    Got a = get(t, 0);
    EXPECT_EQ(t.Pool().IdleCount(), 1u);
    // Loop 1 gets a connection of its own, and one stays: with one
    // connection per host, loop 0 lets its idle one go at once; with one
    // idle connection per host, one of the two closes once idle a while.
    Got b = get(t, 1);
    EXPECT_EQ(b.status, 200) << b.err.message();
    // The addresses differ, so loop 1 did not borrow the idle connection of loop 0 although the
    // host is the same.
    EXPECT_NE(a.header.Get("X-Remote"), b.header.Get("X-Remote"));
    EXPECT_TRUE(async::testing::Eventually([&] { return t.Pool().OpenCount() == 1u; }));
    EXPECT_EQ(t.Pool().IdleCount(), 1u);
  }
  loops.Drain();
}

TEST(TransportTest, IdleConnectionsCloseAndRecover) {
  ServerOptions so = With(Echo());
  TestServer srv(so);
  ClientLoop loop;
  {
    TransportOptions o;
    o.idle_conn_timeout = kMillisecond * 100;
    Transport t(o);
    std::string first;
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", Url(srv, "/"));
      Got g = co_await Exchange(t, r);
      first = std::string(g.header.Get("X-Remote"));
    });
    EXPECT_EQ(t.Pool().IdleCount(), 1u);
    // The timeout is 100 ms; the 2 seconds allowed here leave room for a slow machine.
    EXPECT_TRUE(async::testing::Eventually([&] { return t.Pool().OpenCount() == 0; }, 2s));
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", Url(srv, "/"));
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.status, 200);
      EXPECT_NE(g.header.Get("X-Remote"), first);
    });
  }
  {
    // The server closes an idle connection: the client notices, and the
    // next request goes out on a new one.
    TestServer closing([] {
      ServerOptions s = With(Echo());
      s.idle_timeout = kMillisecond * 50;
      return s;
    }());
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", Url(closing, "/"));
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.status, 200);
    });
    // No client timeout is set here, so the count can fall to 0 this soon only because the
    // transport noticed the server's close on an idle connection.
    EXPECT_TRUE(async::testing::Eventually([&] { return t.Pool().OpenCount() == 0; }, 2s));
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", Url(closing, "/"));
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.status, 200) << g.err.message();
    });
  }
  loop.Drain();
}

TEST(TransportTest, RetriesIdempotentRequestsOnStaleConnections) {
  // Answers once per connection, then closes without a word: a reused
  // connection looks fine until the request is on its way.
  testing::RawServer raw([](int fd) {
    std::string rest;
    testing::ReadUntil(fd, "\r\n\r\n", &rest);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Takes in the second request and then lets the connection close unanswered, so the failure
    // shows only after the request has been sent.
    testing::ReadUntil(fd, "\r\n\r\n", &rest);
  });
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      // From the second round on, the request first meets a reused connection that dies on it and
      // must be sent again on a new one; the caller sees only "ok".
      for (int i = 0; i < 3; ++i) {
        Request r = Req("GET", "http://" + raw.Address() + "/");
        Got g = co_await Exchange(t, r);
        EXPECT_EQ(g.body, "ok") << i << ": " << g.err.message();
      }
      // Not so for a request with side effects.
      Request p = Req("POST", "http://" + raw.Address() + "/", BodyFromString("x"), 1);
      Got gp = co_await Exchange(t, p);
      // The server may have acted on the POST before closing, so the transport reports the error
      // instead of sending it twice.
      EXPECT_FALSE(gp.err.ok());
    });
  }
  loop.Drain();
}

TEST(TransportTest, BodyGoesOnAFreshConnectionWhenTheIdleOneWasClosed) {
  // Answers once per connection and closes at once: by the time of the next
  // request the close has arrived, and a body that cannot be sent twice
  // must not go out on that connection.
  testing::RawServer raw([](int fd) {
    std::string rest;
    testing::ReadUntil(fd, "\r\n\r\n", &rest);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      // The pause at the end of each round lets the close arrive, so the second request must find
      // the idle connection dead before it commits its body.
      for (int i = 0; i < 2; ++i) {
        Request p = Req("POST", "http://" + raw.Address() + "/", BodyFromString("x"), 1);
        Got g = co_await Exchange(t, p);
        EXPECT_EQ(g.body, "ok") << i << ": " << g.err.message();
        (void)co_await async::Sleep(async::Background(), 5ms);
      }
    });
  }
  // One connection for each of the two requests, with no further attempts.
  EXPECT_EQ(raw.Accepted(), 2);
  loop.Drain();
}

// Compresses in one call: the output has 64 bytes more than the input, enough for the short,
// repetitive text used here, and the string is cut to the real length at the end.
std::string Gzip(std::string_view s) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(TransportTest, TransparentGzip) {
  const std::string text(5000, 'z');
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    w.Header().Set("X-Accept-Encoding", std::string(r.header.Get("Accept-Encoding")));
    if (r.header.Get("Accept-Encoding") == "gzip") {
      w.Header().Set("Content-Encoding", "gzip");
      co_await w.WriteString(Gzip(text));
    } else {
      co_await w.WriteString(text);
    }
  })));
  ClientLoop loop;
  {
    Transport t;
    TransportOptions off;
    // With compression disabled the transport adds no Accept-Encoding, so the handler sends plain
    // text.
    off.disable_compression = true;
    Transport plain(off);
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", Url(srv, "/"));
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.header.Get("X-Accept-Encoding"), "gzip");
      EXPECT_TRUE(g.uncompressed);
      // The header goes away together with the encoding: the body is plain text by now, and a
      // caller that trusted the header would try to unpack it again.
      EXPECT_FALSE(g.header.Has("Content-Encoding"));
      EXPECT_EQ(g.body, text);
      EXPECT_EQ(t.Pool().IdleCount(), 1u);

      // The caller's own Accept-Encoding gets the bytes as they came.
      Request own = Req("GET", Url(srv, "/"));
      own.header.Set("Accept-Encoding", "gzip");
      Got go = co_await Exchange(t, own);
      EXPECT_FALSE(go.uncompressed);
      // The same input and settings give the same compressed bytes, so the body can be compared
      // with a fresh Gzip of the text.
      EXPECT_EQ(go.body, Gzip(text));

      Request off_req = Req("GET", Url(srv, "/"));
      Got gp = co_await Exchange(plain, off_req);
      EXPECT_EQ(gp.header.Get("X-Accept-Encoding"), "");
      EXPECT_EQ(gp.body, text);
    });
  }
  loop.Drain();
}

TEST(TransportTest, Upgrade) {
  testing::RawServer raw([](int fd) {
    std::string rest;
    std::string head = testing::ReadUntil(fd, "\r\n\r\n", &rest);
    // Without the upgrade header the connection just closes, and the test fails at the round trip.
    if (head.find("Upgrade: echo") == std::string::npos) return;
    // "hello;" follows the head in the same send, so the client may well read it together with the
    // head. Those bytes must come out of the upgraded connection first.
    testing::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello;");
    std::string line = testing::ReadUntil(fd, "\n", &rest);
    testing::SendAll(fd, "echo:" + line);
  });
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", "http://" + raw.Address() + "/ws");
      r.header.Set("Connection", "Upgrade");
      r.header.Set("Upgrade", "echo");
      Result<ResponsePtr> resp = co_await t.RoundTrip(r);
      EXPECT_TRUE(resp.ok()) << resp.error().message();
      if (!resp.ok()) co_return;
      EXPECT_EQ((*resp)->status_code, 101);
      EXPECT_TRUE((*resp)->upgraded != nullptr);
      if (!(*resp)->upgraded) co_return;
      net::Conn& c = *(*resp)->upgraded;
      std::string got;
      char buf[64];
      // Reads until the 6 bytes of "hello;" are there; asking for more would wait, as the server
      // now expects a line from the client.
      while (got.size() < 6) {
        auto n = co_await c.ReadSome(buf);
        if (!n.ok()) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, "hello;");
      // Write returns an Error that is true on failure, hence EXPECT_FALSE. The length 5 leaves
      // out the string's closing null byte.
      EXPECT_FALSE(co_await c.Write(std::span<const char>("ping\n", 5)));
      got.clear();
      // 10 is the length of "echo:ping\n".
      while (got.size() < 10) {
        auto n = co_await c.ReadSome(buf);
        if (!n.ok()) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, "echo:ping\n");
      // The pool no longer counts an upgraded connection: it belongs to the response and cannot
      // carry further requests.
      EXPECT_EQ(t.Pool().OpenCount(), 0u);
    });
  }
  loop.Drain();
}

TEST(TransportTest, InvalidRequestsAreRefusedBeforeSending) {
  testing::RawServer raw([](int fd) { testing::ReadUntil(fd, "\r\n\r\n"); });
  ClientLoop loop;
  {
    Transport t;
    loop.Run([&]() -> async::Task<void> {
      Request r = Req("GET", "http://" + raw.Address() + "/");
      // Sent as it is, the line break would end this field and turn "Injected: yes" into a header
      // of its own, so the value has to be refused.
      r.header.Set("X-Bad", "a\r\nInjected: yes");
      Got g = co_await Exchange(t, r);
      EXPECT_EQ(g.err.message(), "http: invalid header field value for \"X-Bad\"");
      Request m = Req("GET", "http://" + raw.Address() + "/");
      // Set on the finished request, so the method reaches the transport's own check. A space in
      // it would shift the parts of the request line.
      m.method = "G T";
      Got gm = co_await Exchange(t, m);
      EXPECT_EQ(gm.err.message(), "http: invalid method \"G T\"");
    });
  }
  loop.Drain();
}

}  // namespace
}  // namespace ferni::lib::http
