#include "lib/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/event.h"
#include "lib/async/spawn.h"
#include "lib/async/timer.h"
#include "lib/async/with_ctx.h"
#include "lib/http/errors.h"
#include "lib/http/serve_content.h"
#include "lib/http/test_util.h"

namespace ferni::lib::http {
namespace {

using testing::Handle;
using testing::RawClient;
using testing::TestServer;
using namespace std::chrono_literals;

// Writes one buffer through the gathered write (the list must outlive the
// lazily started write, so it lives in this coroutine's frame).
async::Task<Error> WriteAll(net::Conn& c, std::string_view s) {
  const std::span<const char> one[] = {std::span<const char>(s.data(), s.size())};
  co_return co_await c.Write(std::span<const std::span<const char>>(one));
}

ServerOptions With(std::shared_ptr<Handler> h) {
  ServerOptions o;
  o.handler = std::move(h);
  return o;
}

// Echoes the method, target and body, with the request's view of itself in headers.
std::shared_ptr<Handler> Echo() {
  return Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string body;
    Error err = co_await ReadAll(*r.body, body);
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-URI", r.request_uri);
    w.Header().Set("X-Path", r.url.path);
    w.Header().Set("X-Host", r.host);
    w.Header().Set("X-Length", std::to_string(r.content_length));
    w.Header().Set("X-Err", err ? err.message() : "");
    w.Header().Set("X-Trailer", std::string(r.trailer.Get("X-T")));
    co_await w.WriteString(body);
  });
}

TEST(ServerTest, ConnectionsSpreadEvenlyOverTheLoops) {
  std::mutex mu;
  std::map<std::size_t, int> served;  // loop index -> requests
  TestServer srv(With(Handle([&](ResponseWriter& w, Request&) -> async::Task<void> {
                   {
                     std::lock_guard lock(mu);
                     ++served[async::Loop::Current()->Index()];
                   }
                   co_await w.WriteString("ok");
                 })),
                 4);
  auto ask = [](RawClient& c) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  };
  // One at a time: whichever loop accepts, each connection (they all stay
  // open) goes to a loop that has the fewest.
  std::vector<std::unique_ptr<RawClient>> steady;
  for (int i = 0; i < 8; ++i) {
    steady.push_back(std::make_unique<RawClient>(srv.Port()));
    ask(*steady.back());
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(served, (std::map<std::size_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
    served.clear();
  }
  // So does a burst of connects.
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 64; ++i) burst.push_back(std::make_unique<RawClient>(srv.Port()));
  for (auto& c : burst) ask(*c);
  std::lock_guard lock(mu);
  ASSERT_EQ(served.size(), 4u);
  for (const auto& [loop, n] : served) EXPECT_GE(n, 8) << "loop " << loop;
}

TEST(ServerTest, AConnectQueueIsDrainedInTurnWithOtherWork) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> { co_await w.WriteString("ok"); })),
                 1);
  // The loop is busy while more connections queue up than one turn takes.
  std::promise<void> blocked;
  boost::asio::post(srv.runtime().LoopAt(0).IoContext(), [&] {
    blocked.set_value();
    std::this_thread::sleep_for(200ms);
  });
  blocked.get_future().wait();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 80; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.Port()));
    ASSERT_TRUE(clients.back()->Connected());
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(ServerTest, KeepAliveAndPipelining) {
  TestServer srv(With(Echo()));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /a%2Fb?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("X-Uri"), "/a%2Fb?x=1");
  EXPECT_EQ(r->Get("X-Path"), "/a/b");
  EXPECT_EQ(r->Get("X-Host"), "example.com");
  EXPECT_EQ(r->Get("Content-Length"), "0");
  EXPECT_TRUE(r->Has("Date"));
  EXPECT_FALSE(r->Has("Connection"));
  // Two requests in one segment, answered in order on the same connection.
  ASSERT_TRUE(c.Send("POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "abc");
  EXPECT_EQ(r1->Get("X-Length"), "3");
  EXPECT_EQ(r1->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r2->Get("X-Uri"), "/2");
}

TEST(ServerTest, ChunkedRequestWithTrailers) {
  TestServer srv(With(Echo()));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: done\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->Get("X-Length"), "-1");
  EXPECT_EQ(r->Get("X-Trailer"), "done");
  EXPECT_EQ(r->Get("X-Err"), "");
}

TEST(ServerTest, MalformedChunkedBodyFailsTheRead) {
  TestServer srv(With(Echo()));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_NE(r->Get("X-Err").find("malformed chunked encoding"), std::string::npos);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST(ServerTest, StreamedResponseIsChunkedWithTrailers) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    w.Header().Set("Trailer", "X-Sum");
    w.Header().Set("Content-Type", "text/plain");
    co_await w.WriteString("part1,");
    co_await ResponseController(w).Flush();
    co_await w.WriteString("part2");
    w.Header().Set("X-Sum", "42");
    w.Header().Set("Trailer:X-Late", "yes");
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "part1,part2");
  EXPECT_EQ(r->trailers.find("X-Sum")->second, "42");
  EXPECT_EQ(r->trailers.find("X-Late")->second, "yes");
  // Still usable afterwards.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse());
}

TEST(ServerTest, LargeWritesKeepTheirDeclaredLength) {
  // Larger than the socket takes at once, and patterned, so that a write
  // resumed at the wrong place shows.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  TestServer srv(With(Handle([&big](ResponseWriter& w, Request&) -> async::Task<void> {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    co_await w.WriteString(big);
    Error extra = co_await w.WriteString("y");
    w.Header().Set("X-Ignored", extra.message());
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(r->body == big);
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServerTest, FileBytesHeldInMemoryAreSentBeforeTheCallReturns) {
  // Patterned and larger than the socket takes at once, pipelined so that
  // the responses back up: the memory is spoilt as soon as the call returns,
  // so a byte sent from it later shows.
  std::string want(4 << 20, '\0');
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  TestServer srv(With(Handle([&want](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string held = r.url.path == "/small" ? want.substr(0, 20000) : want;
    w.Header().Set("Content-Length", std::to_string(held.size()));
    FdSection section(-1, 0, static_cast<int64_t>(held.size()), held);
    (void)co_await FindCapability<ReaderFrom>(w)->ReadFrom(section);
    std::fill(held.begin(), held.end(), 'X');
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /small HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (std::size_t len : {std::size_t{20000}, want.size(), std::size_t{20000}}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), len);
    EXPECT_TRUE(r->body == want.substr(0, len));
  }
}

TEST(ServerTest, SmallFileSectionsAreTakenWithoutWaiting) {
  // What ReadFromNow gave for each request, then the same copy the waiting
  // way when it gave nothing; the held bytes are spoilt right after, so a
  // section sent from them late would show.
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string held(r.url.path == "/big" ? 20000 : r.url.path == "/mid" ? 4096 : 1000, 'h');
    if (r.url.path != "/unsized") w.Header().Set("Content-Length", r.url.path == "/short" ? "10" : std::to_string(held.size()));
    FdSection section(-1, 0, static_cast<int64_t>(held.size()), held);
    auto* rf = FindCapability<ReaderFrom>(w);
    std::optional<Result<int64_t>> now = rf->ReadFromNow(section);
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.url.path + ": " +
                     (!now ? std::string("waits") : now->ok() ? std::to_string(**now) : now->error().message()));
    }
    if (!now) (void)co_await rf->ReadFrom(section);
    std::fill(held.begin(), held.end(), 'X');
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto small = c.ReadResponse();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, std::string(1000, 'h'));
  // Fits the write buffer, but is sent with the head from where it is held
  // rather than copied.
  ASSERT_TRUE(c.Send("GET /mid HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto mid = c.ReadResponse();
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->body, std::string(4096, 'h'));
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto big = c.ReadResponse();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, std::string(20000, 'h'));
  ASSERT_TRUE(c.Send("GET /unsized HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto unsized = c.ReadResponse();
  ASSERT_TRUE(unsized);
  EXPECT_EQ(unsized->body, std::string(1000, 'h'));
  ASSERT_TRUE(c.Send("HEAD /small HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("Content-Length"), "1000");
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto cut = c.ReadHead();  // more than declared: the copy is refused
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Get("Content-Length"), "10");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /small: 1000", "GET /mid: 4096", "GET /big: waits",
                                            "GET /unsized: waits", "HEAD /small: waits", "GET /short: waits"}));
}

// Held bytes taken without waiting while the socket is full: what it did not
// take is kept, not read later from the (by then spoilt) held bytes.
TEST(ServerTest, HeldSectionsTakenWithoutWaitingSurviveAFullSocket) {
  constexpr int kRequests = 1000;
  constexpr std::size_t kSize = 10000;
  std::atomic<int> taken_now{0};
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    const char fill = static_cast<char>('a' + std::stoi(r.url.path.substr(1)) % 26);
    std::string held(kSize, fill);
    w.Header().Set("Content-Length", std::to_string(held.size()));
    FdSection section(-1, 0, static_cast<int64_t>(held.size()), held);
    auto* rf = FindCapability<ReaderFrom>(w);
    std::optional<Result<int64_t>> now = rf->ReadFromNow(section);
    if (now && now->ok()) ++taken_now;
    std::fill(held.begin(), held.end(), 'X');
    if (!now) co_return;  // (the test wants every one taken now)
  })));
  RawClient c(srv.Port(), std::chrono::seconds(10), /*receive_buffer=*/4096);
  // Everything asked at once and nothing read meanwhile: the answers fill
  // both sockets' small buffers, so later ones go out in parts.
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.Send(all));
  for (int i = 0; i < kRequests; ++i) {
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp) << "answer " << i;
    ASSERT_EQ(resp->body, std::string(kSize, static_cast<char>('a' + i % 26))) << "answer " << i;
  }
  EXPECT_EQ(taken_now.load(), kRequests);
}

TEST(ServerTest, SmallWritesAreTakenWithoutWaiting) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    const std::string piece(r.url.path == "/big" ? 20000 : 100, 'w');
    if (r.url.path == "/short") w.Header().Set("Content-Length", "10");
    std::optional<Error> now = w.WriteNow(piece);
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.url.path + ": " + (!now ? "waits" : *now ? now->message() : "taken"));
    }
    if (!now) (void)co_await w.Write(piece);
  })));
  RawClient c(srv.Port());
  for (std::string_view path : {"/small", "/big"}) {
    ASSERT_TRUE(c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string(path == "/big" ? 20000 : 100, 'w'));
  }
  ASSERT_TRUE(c.Send("HEAD /small HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadHead());
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto cut = c.ReadHead();  // more than declared: the write is refused
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Get("Content-Length"), "10");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /small: taken", "GET /big: waits", "HEAD /small: taken",
                                            "GET /short: waits"}));
}

TEST(ServerTest, ExpectContinue) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/read") {
      std::string body;
      co_await ReadAll(*r.body, body);
      co_await w.WriteString(body);
    } else {
      co_await w.WriteHeader(413);
    }
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body is sent only after "100 Continue", which comes on the first read.
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data");

  // A handler that answers without reading gets no 100 sent and the
  // connection ends after the answer.
  RawClient d(srv.Port());
  ASSERT_TRUE(d.Send("POST /no HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto r2 = d.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 413);
  EXPECT_TRUE(d.interim_.empty());
  EXPECT_TRUE(d.PeerClosed());
}

TEST(ServerTest, HeadAndNoBodyStatuses) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/204") {
      co_await w.WriteHeader(204);
      Error err = co_await w.WriteString("x");
      EXPECT_TRUE(Is(err, ErrBodyNotAllowed()));
      co_return;
    }
    co_await w.WriteString("hello");
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Length"), "5");
  ASSERT_TRUE(c.Send("GET /204 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 204);
  EXPECT_FALSE(r2->Has("Content-Length"));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "hello");
}

// Framing fields a handler left in another case are ours to write: the head
// carries one Content-Length, never the handler's copy beside it.
TEST(ServerTest, FramingFieldsInAnyCaseAreWrittenOnce) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    w.Header().MutableFields().push_back(Header::Field{"content-length", "5", false});
    co_await w.WriteString("hello");
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.count("Content-Length") + r->headers.count("content-length"), 1u);
  EXPECT_EQ(r->Get("Content-Length"), "5");
  EXPECT_EQ(r->body, "hello");
}

TEST(ServerTest, ConnectionCloseAndHTTP10) {
  TestServer srv(With(Echo()));
  {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->proto, "HTTP/1.1");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Get("Connection"), "keep-alive");
    ASSERT_TRUE(c.Send("GET /again HTTP/1.0\r\n\r\n"));
    auto r2 = c.ReadResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->Get("X-Uri"), "/again");
  }
}

TEST(ServerTest, HandlerExceptionEndsOnlyItsConnection) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/boom") throw std::runtime_error("boom");
    co_await w.WriteString("fine");
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadToEnd(), "");
  RawClient d(srv.Port());
  ASSERT_TRUE(d.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

// A handler in steps: the server awaits its main part itself, then the
// task Finish gives when there is more; a main part that throws is
// abandoned, and only its connection ends.
class StepsRecorder final : public Handler, public SteppedHandler {
 public:
  async::Task<void> ServeHTTP(ResponseWriter&, Request&) override {
    log("serve");
    co_return;
  }
  SteppedHandler* Stepped() override { return this; }
  async::Task<Error> Begin(ResponseWriter& w, Request& r) override {
    log("begin " + r.url.path);
    return work(w, r);
  }
  std::optional<async::Task<void>> Finish(Request& r, Error err) override {
    log("finish " + (err ? err.message() : std::string("ok")));
    if (r.url.path != "/more") return std::nullopt;
    return more(*last_writer_);
  }
  void Abandon(Request& r) noexcept override { log("abandon " + r.url.path); }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  async::Task<Error> work(ResponseWriter& w, Request& r) {
    if (r.url.path == "/boom") throw std::runtime_error("boom");
    last_writer_ = &w;
    co_await w.WriteString("main;");
    co_return r.url.path == "/fail" ? Error("failed") : Error();
  }
  async::Task<void> more(ResponseWriter& w) {
    co_await w.WriteString("more");
    log("more written");
  }
  void log(std::string s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> steps_;
  ResponseWriter* last_writer_ = nullptr;
};

TEST(ServerTest, ASteppedHandlerIsServedInItsSteps) {
  auto h = std::make_shared<StepsRecorder>();
  TestServer srv(With(h));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto plain = c.ReadResponse();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "main;");
  ASSERT_TRUE(c.Send("GET /more HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto more = c.ReadResponse();
  ASSERT_TRUE(more);
  EXPECT_EQ(more->body, "main;more");
  ASSERT_TRUE(c.Send("GET /fail HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  RawClient d(srv.Port());
  ASSERT_TRUE(d.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(d.ReadToEnd(), "");
  EXPECT_EQ(h->Steps(), (std::vector<std::string>{"begin /plain", "finish ok", "begin /more", "finish ok", "more written",
                                                  "begin /fail", "finish failed", "begin /boom", "abandon /boom"}));
}

TEST(ServerTest, RefusesBadStatusAndUnsafeHeaderValues) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    Error e1 = co_await w.WriteHeader(42);
    Error e2 = co_await w.WriteHeader(1000);
    w.Header().Set("X-Errors", e1 && e2 ? e1.message() : "none");
    w.Header().Set("X-Split", "a\r\nInjected: yes");
    w.Header().Set("X-Nul", std::string("a\0b", 3));
    w.Header().Set("Bad Name", "v");
    // A field the server vouched for, changed afterwards, is checked again.
    w.Header().SetChecked("X-Made", "ok");
    for (Header::Field& f : w.Header().MutableFields())
      if (f.name == "X-Made") f.value = "a\r\nInjected-Too: yes";
    co_await w.WriteHeader(418);
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->Get("X-Errors"), "invalid WriteHeader code 42");
  EXPECT_FALSE(r->Has("Injected"));
  EXPECT_FALSE(r->Has("X-Split"));
  EXPECT_FALSE(r->Has("X-Nul"));
  EXPECT_FALSE(r->Has("X-Made"));
  EXPECT_FALSE(r->Has("Injected-Too"));
}

TEST(ServerTest, BodyShortOfItsDeclaredLengthEndsTheConnection) {
  // Whether the head went out with the body or before it, the client cannot
  // tell where the next response would begin.
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flushed" : "buffered");
    TestServer srv(With(Handle([flush](ResponseWriter& w, Request&) -> async::Task<void> {
      w.Header().Set("Content-Length", "10");
      co_await w.WriteString("abc");
      if (flush) co_await ResponseController(w).Flush();
    })));
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string got = c.ReadToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nabc")) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
}

// A body's bytes that are here already come without a wait: from the
// connection's buffer, then from the socket; a read that would wait is left
// to Read. A body that still owes 100 Continue waits for Read to send it.
TEST(ServerTest, BodyBytesAtHandAreReadWithoutWaiting) {
  std::promise<void> gap;
  std::future<void> gap_seen = gap.get_future();
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string log;
    char buf[64];
    auto now = [&] {
      std::optional<Result<std::size_t>> n = r.body->ReadNow(buf);
      if (!n) return std::string("wait");
      if (!n->ok()) return std::string(Is(n->error(), ErrEOF()) ? "end" : n->error().message());
      return std::string(buf, **n);
    };
    if (r.header.Get("Expect").empty()) {
      log += now() + "|";  // what came with the head
      log += now() + "|";  // nothing more yet
      gap.set_value();
    } else {
      log += now() + "|";
    }
    Result<std::size_t> n = co_await r.body->Read(buf);
    log += (n.ok() ? std::string(buf, *n) : n.error().message()) + "|";
    for (int i = 0; i < 1000 && log.size() < 64; ++i) {
      std::string more = now();
      if (more == "wait") {
        (void)co_await async::Sleep(async::Background(), 1ms);
        continue;
      }
      log += more + "|";
      if (more == "end") break;
    }
    co_await w.WriteString(log);
  })));
  {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nabc"));
    ASSERT_EQ(gap_seen.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(c.Send("defg"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.Send("hijk"));
    auto got = c.ReadResponse();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "abc|wait|defg|hijk|end|");
  }
  {
    // The body is here with the head, but 100 Continue has not gone yet.
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nxyz"));
    auto got = c.ReadResponse();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "wait|xyz|end|");
  }
}

TEST(ServerTest, SniffsContentTypeUnlessSetEvenEmpty) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/none") w.Header().SetValues("Content-Type", {});
    co_await w.WriteString("<!DOCTYPE html><html></html>");
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /none HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r && r2);
  EXPECT_EQ(r->Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r2->Has("Content-Type"));
}

TEST(ServerTest, RefusesMalformedHeads) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nFoo: bar\r\n baz\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  ServerOptions o = With(Echo());
  o.max_header_bytes = 64 * 1024;
  TestServer srv(std::move(o));
  for (const Case& tc : cases) {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << tc.request.substr(0, 60);
    EXPECT_EQ(r->status, tc.status) << tc.request.substr(0, 60);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST(ServerTest, SlowHeadersAndIdleConnectionsTimeOut) {
  ServerOptions o = With(Echo());
  o.read_header_timeout = kMillisecond * 150;
  o.idle_timeout = kMillisecond * 150;
  TestServer srv(std::move(o));
  // A client that trickles its head is cut off.
  RawClient slow(srv.Port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHo"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.PeerClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // An idle keep-alive connection is closed after its idle timeout.
  RawClient idle(srv.Port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_TRUE(idle.PeerClosed());
}

TEST(ServerTest, GracefulShutdownFinishesInFlightRequests) {
  std::atomic<bool> started{false};
  TestServer srv(With(Handle([&started](ResponseWriter& w, Request&) -> async::Task<void> {
    started = true;
    co_await async::Sleep(async::Background(), 200ms);
    co_await w.WriteString("late");
  })));
  RawClient idle(srv.Port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  started = false;
  RawClient busy(srv.Port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(async::testing::Eventually([&] { return started.load(); }));
  std::thread stopper([&srv] { EXPECT_FALSE(srv.Shutdown(5s)); });
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(idle.PeerClosed());
  stopper.join();
  EXPECT_EQ(srv.server().ActiveConns(), 0u);
}

TEST(ServerTest, ShutdownDeadlineClosesStragglers) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    co_await async::Sleep(async::Background(), 10s);
    co_await w.WriteString("never");
  })));
  RawClient busy(srv.Port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(async::testing::Eventually([&] { return srv.server().ActiveConns() == 1; }));
  std::this_thread::sleep_for(20ms);
  Error err = srv.Shutdown(100ms);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
  EXPECT_TRUE(busy.PeerClosed());
}

TEST(ServerTest, HijackHandsOverTheConnection) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> {
    w.Header().Set("Upgrade", "echo");
    w.Header().Set("Connection", "Upgrade");
    co_await w.WriteHeader(101);
    auto h = co_await ResponseController(w).Hijack();
    if (!h.ok()) co_return;
    Error err = co_await WriteAll(*h->conn, h->buffered_out);
    std::string got = h->buffered_in;
    char buf[64];
    while (!err && got.size() < 4) {
      auto n = co_await h->conn->ReadSome(buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    (void)co_await WriteAll(*h->conn, "echo:" + got);
    h->conn->Close();
    EXPECT_TRUE(Is(co_await w.WriteString("x"), ErrHijacked()));
  })));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nab"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  ASSERT_TRUE(c.Send("cd"));
  EXPECT_EQ(c.ReadToEnd(), "echo:abcd");
}

// A handler that made the request's context (and with it a read that
// watches for a vanished client) does not hold a "Connection: close"
// connection open until the idle timeout.
TEST(ServerTest, ConnectionCloseAfterHandlerUsedTheContext) {
  ServerOptions opts = With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    (void)r.Context();
    co_await w.WriteString("ok");
  }));
  opts.idle_timeout = kSecond * 60;
  TestServer srv(std::move(opts));
  RawClient c(srv.Port(), 10s);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(c.PeerClosed());
}

TEST(ServerTest, RequestContextEndsWhenClientLeaves) {
  std::atomic<bool> canceled{false};
  TestServer srv(With(Handle([&canceled](ResponseWriter& w, Request& r) -> async::Task<void> {
    Error err = co_await async::Sleep(r.Context(), 10s);
    canceled = static_cast<bool>(err);
    co_await w.WriteString("bye");
  })));
  {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(async::testing::Eventually([&] { return canceled.load(); }, 5s));
}

// Requests on one connection each get a context that ends with them, also
// when the connection serves one scope again to requests that left no trace
// of it.
TEST(ServerTest, EachRequestsContextEndsWithItsRequest) {
  std::mutex mu;
  std::vector<async::Ctx> kept;
  std::atomic<int> done_at_start{0};
  std::atomic<bool> canceled{false};
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
    const async::Ctx& ctx = r.Context();
    if (ctx.Done()) ++done_at_start;
    if (r.url.path == "/keep") {
      std::lock_guard lock(mu);
      kept.push_back(ctx);
    } else if (r.url.path == "/sleep") {
      Error err = co_await async::Sleep(ctx, 10s);
      canceled = static_cast<bool>(err);
    }
    co_await w.WriteString("ok");
  })));
  {
    RawClient c(srv.Port(), 10s);
    for (const char* path : {"/use", "/use", "/keep", "/use", "/keep", "/use"}) {
      ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    }
    ASSERT_TRUE(c.Send("GET /sleep HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(async::testing::Eventually([&] { return canceled.load(); }, 5s));
  EXPECT_EQ(done_at_start.load(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].Done());
  EXPECT_TRUE(kept[1].Done());
}

// Reads the body under a deadline 100ms away: 200 when it all came in
// time, else 408 with the read's error.
async::Task<void> ReadBodyUnderDeadline(ResponseWriter& w, Request& r) {
  ResponseController rc(w);
  EXPECT_FALSE(rc.SetReadDeadline(async::Clock::now() + 100ms));
  std::string body;
  Error err = co_await ReadAll(*r.body, body);
  w.Header().Set("X-Err", err ? err.message() : "none");
  co_await w.WriteHeader(err ? 408 : 200);
}

TEST(ServerTest, HandlerReadDeadline) {
  TestServer srv(With(Handle(ReadBodyUnderDeadline)));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->Get("X-Err"), "i/o timeout");
}

// A busy connection's handlers each set a deadline; one set after an
// earlier wake ran between requests still fires.
TEST(ServerTest, HandlerReadDeadlineAfterAnEarlierWakeOnTheSameConnection) {
  TestServer srv(With(Handle(ReadBodyUnderDeadline)));
  RawClient c(srv.Port(), 10s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::this_thread::sleep_for(300ms);  // the last deadline's wake comes and goes
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->Get("X-Err"), "i/o timeout");
}

TEST(ServerTest, ConnStateHookSeesTheLifecycle) {
  std::mutex mu;
  std::vector<ConnState> states;
  ServerOptions o = With(Echo());
  o.conn_state = [&](net::Conn&, ConnState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  };
  TestServer srv(std::move(o));
  {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.ReadResponse());
  }
  ASSERT_TRUE(async::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back() == ConnState::kClosed;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<ConnState>{ConnState::kNew, ConnState::kActive, ConnState::kIdle,
                                            ConnState::kClosed}));
}

}  // namespace
}  // namespace ferni::lib::http

namespace ferni::lib::http {
namespace {

TEST(ServerTest, ParkedConnectionServesAgain) {
  std::mutex mu;
  std::vector<ConnState> states;
  ServerOptions o = With(Echo());
  o.idle_timeout = kSecond * 10;  // parked after half a second idle
  o.conn_state = [&](net::Conn&, ConnState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  };
  TestServer srv(std::move(o));
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(c.Send("POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("X-Uri"), "/two");
  EXPECT_EQ(r->body, "hi");
  ASSERT_TRUE(async::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return states.size() >= 5;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<ConnState>{ConnState::kNew, ConnState::kActive, ConnState::kIdle,
                                            ConnState::kActive, ConnState::kIdle}));
}

// New connections park before their first request; a request already
// waiting wakes them at once, racing the end of the coroutine that parked.
TEST(ServerTest, ShortConnectionsWakingFromParkInBursts) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> { co_await w.WriteString("ok"); })),
                 4);
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        RawClient c(srv.Port());
        if (!c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) continue;
        if (auto r = c.ReadResponse(); r && r->body == "ok") ++served;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 8 * 150);
}


// Hands out the real listener's connections only once opened, and lets a
// close pass by an accept already under way: a connection taken just as a
// graceful shutdown closes the listener.
class GatedListener final : public net::Listener {
 public:
  explicit GatedListener(net::Listener& inner) : inner_(inner) {}
  async::Task<Result<net::AcceptedConn>> Accept() override {
    co_await gate.Wait();
    co_return co_await inner_.Accept();
  }
  const net::SocketAddress& Addr() const override { return inner_.Addr(); }
  Error Close() override { return {}; }

  async::Event gate;

 private:
  net::Listener& inner_;
};

TEST(ServerTest, ConnectionTakenAsGracefulShutdownBeginsIsAnswered) {
  async::Runtime rt(async::RuntimeOptions{1, 2});
  auto inner = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(inner.ok());
  GatedListener gated(**inner);
  auto server = Server::New(
      With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> { co_await w.WriteString("ok"); })));
  rt.LoopAt(0).Spawn([](std::shared_ptr<Server> s, GatedListener* l) -> async::Task<void> {
    (void)co_await s->Serve(*l);
  }(server, &gated));
  const std::string& addr = gated.Addr().address;
  RawClient c(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::future<Error> stopped = async::SpawnFuture(rt.LoopAt(0).Executor(), [](std::shared_ptr<Server> s) -> async::Task<Error> {
    auto [ctx, cancel] = async::WithTimeout(async::Background(), 5s);
    Error err = co_await s->Shutdown(ctx);
    cancel();
    co_return err;
  }(server));
  ASSERT_TRUE(async::testing::Eventually([&] { return server->ShuttingDown(); }));
  gated.gate.Set();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_FALSE(stopped.get());
  server->Close();
  rt.Stop();
  rt.Join();
}


TEST(ServerTest, NewConnectionStillGetsItsFirstRequestAnsweredDuringShutdown) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request&) -> async::Task<void> { co_await w.WriteString("ok"); })));
  RawClient c(srv.Port());
  ASSERT_TRUE(async::testing::Eventually([&] { return srv.server().ActiveConns() == 1; }));
  std::jthread stopper([&srv] { EXPECT_FALSE(srv.Shutdown(10s)); });
  ASSERT_TRUE(async::testing::Eventually([&] { return srv.server().ShuttingDown(); }));
  std::this_thread::sleep_for(50ms);  // the loops have heard of it
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->Get("Connection"), "close");
}

// A keep-alive connection whose next request is already on its way when a
// graceful shutdown begins gets that request answered, saying it closes.
// The connection's loop is held while the request arrives and the shutdown
// (begun from the other loop) is announced, so that the loop learns of both
// at once: the request's bytes wait in the socket (a connection parked after
// one request) or are already read (a busy one, waiting in a read of its own).
TEST(ServerTest, GracefulShutdownAnswersARequestAlreadySent) {
  for (int earlier : {1, 4}) {
    SCOPED_TRACE(earlier);
    std::atomic<int> posts{0};
    std::atomic<std::size_t> loop{0};
    TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
      loop = async::Loop::Current()->Index();
      if (r.method == "POST") ++posts;
      co_await w.WriteString("ok");
    })));
    RawClient c(srv.Port());
    for (int i = 0; i < earlier; ++i) {
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(c.ReadResponse());
    }
    std::promise<void> held, release;
    boost::asio::post(srv.runtime().LoopAt(loop).IoContext(), [&held, go = release.get_future()] {
      held.set_value();
      go.wait();
    });
    held.get_future().wait();
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
    std::future<Error> stopped =
        async::SpawnFuture(srv.runtime().LoopAt(1 - loop).Executor(), [](Server* s) -> async::Task<Error> {
          auto [ctx, cancel] = async::WithTimeout(async::Background(), 5s);
          Error err = co_await s->Shutdown(ctx);
          cancel();
          co_return err;
        }(&srv.server()));
    ASSERT_TRUE(async::testing::Eventually([&] { return srv.server().ShuttingDown(); }));
    std::this_thread::sleep_for(50ms);  // the held loop has its notice queued
    release.set_value();
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
    EXPECT_EQ(posts.load(), 1);
    EXPECT_FALSE(stopped.get());
  }
}

// A handler that leaves the request body unread: the connection is kept when
// the rest can be dropped cheaply, else the head says it closes; either way a
// client that sends its whole body before reading gets the whole answer.
// (A handler that made its context has the server watch for a vanished
// client while it runs, and only then.)
TEST(ServerTest, UnreadRequestBodyIsDecidedInTheHead) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (r.url.path == "/ctx") (void)r.Context();
    if (r.url.path == "/stream") {  // the head leaves before the handler is done
      co_await w.WriteString("part,");
      co_await ResponseController(w).Flush();
    }
    co_await w.WriteString("ok");
  })));
  struct Case {
    std::string name;
    std::string request;
    bool kept;
  };
  const std::string big(1 << 20, 'x');
  const std::string large(300 * 1024, 'y');
  auto post = [](std::string_view path, std::string_view fields, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n" + std::string(body);
  };
  const Case cases[] = {
      {"small body", post("/", "Content-Length: 10\r\n", "0123456789"), true},
      {"small body, streamed answer", post("/stream", "Content-Length: 10\r\n", "0123456789"), true},
      {"chunked body, all sent", post("/", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), true},
      {"small body, context made", post("/ctx", "Content-Length: 10\r\n", "0123456789"), true},
      {"large body", post("/", "Content-Length: " + std::to_string(big.size()) + "\r\n", big), false},
      {"large body, streamed answer",
       post("/stream", "Content-Length: " + std::to_string(large.size()) + "\r\n", large), false},
      {"chunked body, unfinished", post("/", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"), false},
      {"100-continue never sent", post("/", "Content-Length: 10\r\nExpect: 100-continue\r\n", ""), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.request.find("/stream") != std::string::npos ? "part,ok" : "ok");
    EXPECT_TRUE(c.interim_.empty());
    if (tc.kept) {
      EXPECT_FALSE(r->Has("Connection"));
      for (int i = 0; i < 2; ++i) {  // past the connection's wait for the next request
        ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto again = c.ReadResponse();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "ok");
      }
    } else {
      EXPECT_EQ(r->Get("Connection"), "close");
      EXPECT_TRUE(c.PeerClosed());
    }
  }
}

// The prior-knowledge HTTP/2 preface only opens a connection; after HTTP/1.1
// requests it is a request of an unsupported version.
TEST(ServerTest, HTTP2PrefaceAfterRequestsIsRefused) {
  ServerOptions o = With(Echo());
  o.protocols.h2c = true;
  TestServer srv(std::move(o));
  RawClient c(srv.Port(), 3s);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  ASSERT_TRUE(c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 505);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

}  // namespace
}  // namespace ferni::lib::http

namespace ferni::lib::http {
namespace {

// A task the handler leaves reading its body: the read in flight ends before
// the connection reuses its buffers, and every later read fails.
TEST(ServerTest, BodyReadLeftByTheHandlerIsCutOff) {
  std::promise<std::string> first, second;
  TestServer srv(With(Handle([&](ResponseWriter& w, Request& r) -> async::Task<void> {
                   auto reader = [](BodyPtr body, std::promise<std::string>* a,
                                    std::promise<std::string>* b) -> async::Task<void> {
                     char buf[64];
                     Result<std::size_t> n = co_await body->Read(buf);
                     a->set_value(n.ok() ? std::string(buf, *n) : n.error().message());
                     n = co_await body->Read(buf);
                     b->set_value(n.ok() ? std::string(buf, *n) : n.error().message());
                   };
                   boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                         reader(r.body, &first, &second), boost::asio::detached);
                   co_await w.WriteString("early");
                 })),
                 1);
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "early");
  // The connection cannot carry another request behind a read it does not own.
  EXPECT_EQ(r->Get("Connection"), "close");
  ASSERT_TRUE(c.Send("0123456789"));
  auto a = first.get_future();
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.get(), "0123456789");
  auto b = second.get_future();
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.get(), ErrBodyReadAfterClose().message());
  EXPECT_TRUE(c.PeerClosed());
}

// A body kept past its request never reads another request's body, even
// once its connection is gone and its buffers serve another connection.
TEST(ServerTest, BodyKeptPastItsRequestReadsNothingMore) {
  BodyPtr kept;
  TestServer srv(With(Handle([&kept](ResponseWriter& w, Request& r) -> async::Task<void> {
                   if (r.url.path == "/keep") {
                     kept = r.body;
                     co_await w.WriteString("kept");
                     co_return;
                   }
                   char buf[64];
                   Result<std::size_t> n = co_await kept->Read(buf);
                   w.Header().Set("X-Stale", n.ok() ? std::string(buf, *n) : n.error().message());
                   std::string own;
                   (void)co_await ReadAll(*r.body, own);
                   co_await w.WriteString(own);
                 })),
                 1);
  {
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Send("POST /keep HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "kept");
    EXPECT_TRUE(c.PeerClosed());
  }
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Send("POST /steal HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nworld"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("X-Stale"), ErrBodyReadAfterClose().message());
  EXPECT_EQ(r->body, "world");
  kept.reset();
}

// The watch for a vanished client starts when the handler makes the
// context; bytes of the next request that came before it are still served.
TEST(ServerTest, NextRequestSentBeforeTheContextIsMadeIsServed) {
  TestServer srv(With(Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    (void)co_await async::Sleep(async::Background(), 100ms);
    (void)r.Context();
    co_await w.WriteString("ok");
  })));
  RawClient c(srv.Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (int k = 0; k < 2; ++k) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    }
  }
}

}  // namespace
}  // namespace ferni::lib::http
