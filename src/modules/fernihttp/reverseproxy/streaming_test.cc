// Streaming and upgrades: the flush schedule, the latency writer, WebSocket
// masking and close frames, the copiers' half-close results, the registry
// of upgraded connections with and without a close delay, and passive
// failures forgotten when the handler's configuration ends.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "ferni/admin_route_test_support.h"
#include "ferni/config.h"
#include "ferni/context.h"
#include "ferni/process_runtime.h"
#include "lib/async/test_util.h"
#include "lib/async/timer.h"
#include "lib/base/random.h"
#include "lib/http/h3/h3_errors.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/reverseproxy/streaming.h"
#include "modules/fernihttp/reverseproxy/upgrades.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

using namespace std::chrono_literals;
using ferni::testing::RunOnRuntime;
using lib::async::testing::Eventually;

boost::asio::any_io_executor loop0() { return ProcessRuntime().LoopAt(0).Executor(); }

// ---- flush schedule ----

TEST(Streaming, ClientCanceledH3IsAFailedWriteOfAStreamTheClientCancelled) {
  const auto copyFailure = [](lib::Error cause) {
    return lib::Error::Join({lib::Errorf("writing: %w", cause), ErrWriting()});
  };
  EXPECT_TRUE(isClientCanceledH3(copyFailure(lib::http::H3StreamError(0, 0x10c, true))));
  EXPECT_FALSE(isClientCanceledH3(copyFailure(lib::http::H3StreamError(0, 0x10c, false))));  // our own reset
  EXPECT_FALSE(isClientCanceledH3(copyFailure(lib::http::H3StreamError(0, 0x102, true))));
  EXPECT_FALSE(isClientCanceledH3(lib::http::H3StreamError(0, 0x10c, true)));  // not a write to the client
  EXPECT_FALSE(isClientCanceledH3(copyFailure(lib::Error("broken pipe"))));
}

TEST(Streaming, FlushInterval) {
  struct Case {
    std::string name;
    lib::http::Header header;
    int64_t length;
    bool incremental;
    int64_t configured;
    int64_t want;
  };
  const int64_t fiveSec = 5'000'000'000;
  const Case cases[] = {
      {"event stream with a charset", {{"Content-Type", "Text/Event-Stream; charset=utf-8"}}, 10, false, fiveSec, -1},
      // (U+017F folds to 's': one byte longer than the plain name.)
      {"event stream spelt with a long s", {{"Content-Type", "text/event-\u017Ftream"}}, 10, false, fiveSec, -1},
      {"unknown length", {{"Content-Type", "text/plain"}}, -1, false, fiveSec, -1},
      {"marked incremental by the upstream", {}, 10, true, fiveSec, -1},
      {"incremental header now", {{"Incremental", "?1"}}, 10, false, 0, -1},
      {"known length takes the setting", {{"Content-Type", "application/json"}}, 10, false, fiveSec, fiveSec},
      {"known length, no timed flushing", {{"Content-Type", "text/html"}}, 10, false, 0, 0},
      {"content type that does not parse", {{"Content-Type", "text/event-stream-x"}}, 10, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h;
    h.FlushInterval = lib::Duration(c.configured);
    lib::http::Response res;
    res.header = c.header;
    res.content_length = c.length;
    EXPECT_EQ(h.flushInterval(res, c.incremental), c.want);
  }
}

// Records what reaches the client and when flushes happen.
class flushRecorder final : public lib::http::ResponseWriter, public lib::http::Flusher {
 public:
  lib::http::Header& Header() override { return header; }
  lib::async::Task<lib::Error> WriteHeader(int) override { co_return lib::Error{}; }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override {
    pending.append(data.data(), data.size());
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> Flush() override {
    flushed.push_back(pending);
    pending.clear();
    co_return lib::Error{};
  }
  lib::http::Header header;
  std::string pending;
  std::vector<std::string> flushed;
};

TEST(Streaming, MaxLatencyWriterCoalescesFlushes) {
  RunOnRuntime([]() -> lib::async::Task<void> {
    flushRecorder rec;
    auto m = std::make_shared<maxLatencyWriter>(rec, 100ms, lib::log::Logger(), loop0());
    // The head goes out one interval after the start even with no data.
    co_await m->start();
    co_await lib::async::Sleep(lib::async::Ctx(), 400ms);
    EXPECT_EQ(rec.flushed, std::vector<std::string>({""}));

    // A burst shares one flush, which comes within the interval.
    co_await m->WriteString("a");
    co_await m->WriteString("b");
    co_await m->WriteString("c");
    co_await lib::async::Sleep(lib::async::Ctx(), 400ms);
    EXPECT_EQ(rec.flushed, std::vector<std::string>({"", "abc"}));

    // Nothing is flushed once stopped.
    co_await m->WriteString("d");
    m->stop();
    co_await lib::async::Sleep(lib::async::Ctx(), 400ms);
    EXPECT_EQ(rec.flushed.size(), 2u);
    EXPECT_EQ(rec.pending, "d");
  }());
}

TEST(Streaming, NegativeLatencyFlushesEveryWrite) {
  RunOnRuntime([]() -> lib::async::Task<void> {
    flushRecorder rec;
    auto m = std::make_shared<maxLatencyWriter>(rec, -1ns, lib::log::Logger(), loop0());
    co_await m->start();
    co_await m->WriteString("a");
    co_await m->WriteString("b");
    EXPECT_EQ(rec.flushed, std::vector<std::string>({"", "a", "b"}));
    m->stop();
  }());
}

TEST(Streaming, CopyResponseBorrowsPooledBuffers) {
  RunOnRuntime([]() -> lib::async::Task<void> {
    { pooledBuffer warm; }
    const size_t idle = streamBufferPoolIdle();
    flushRecorder rec;
    lib::http::BodyPtr body = lib::http::BodyFromString(std::string(100000, 'x'));
    const lib::log::Logger silent;
    const lib::Error err = co_await copyResponse(rec, *body, -1, silent, false);
    EXPECT_FALSE(err);
    std::string all;
    for (const std::string& f : rec.flushed) all += f;
    EXPECT_EQ(all, std::string(100000, 'x'));
    // The buffer went back: the pool holds as many as before.
    EXPECT_EQ(streamBufferPoolIdle(), idle);
  }());
}

// ---- WebSocket framing ----

TEST(WebSocket, MaskBytesMatchesByteRule) {
  const std::array<uint8_t, 4> key = {0x12, 0x9a, 0xfe, 0x07};
  std::string src(300, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(lib::FastRandN(256));
  // Lengths around the word path's threshold, every start position and
  // every alignment of the data.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 64u, 255u}) {
      for (int pos = 0; pos < 4; ++pos) {
        std::string got = src.substr(offset, len);
        const int next = maskBytes(key, pos, got);
        std::string want = src.substr(offset, len);
        for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(want[i] ^ key[(pos + i) % 4]);
        ASSERT_EQ(got, want) << "offset " << offset << " len " << len << " pos " << pos;
        EXPECT_EQ(next, static_cast<int>((pos + len) % 4));
      }
    }
  }
  // The masked data sits at an odd address inside a larger buffer too.
  std::string buf = src;
  std::string want = src;
  maskBytes(key, 1, std::span<char>(buf.data() + 3, 200));
  for (size_t i = 0; i < 200; ++i) want[3 + i] = static_cast<char>(want[3 + i] ^ key[(1 + i) % 4]);
  EXPECT_EQ(buf, want);
}

TEST(WebSocket, CloseFrames) {
  EXPECT_EQ(closeControlFrame(false), std::string("\x88\x02\x03\xE9", 4));
  const std::string masked = closeControlFrame(true, 0x11223344);
  EXPECT_EQ(masked, std::string("\x88\x82\x44\x33\x22\x11", 6) + static_cast<char>(0x03 ^ 0x44) +
                        static_cast<char>(0xE9 ^ 0x33));
  EXPECT_NE(newMaskKey(), newMaskKey());  // 2^-32 to fail by chance
}

TEST(WebSocket, HeaderSpellings) {
  lib::http::Header h;
  h.Add("sec-websocket-accept", "a");
  h.Add("Sec-WebSocket-Protocol", "chat");
  h.Add("sec-websocket-protocol", "superchat");
  h.Add("Sec-Websocket-Key", "k");
  h.Add("Sec-Websocket-Version", "13");
  h.Add("Sec-Websocket-Extensions", "x");
  h.Add("Sec-Websocket-Other", "o");
  normalizeWebsocketHeaders(h);
  std::vector<std::string> names;
  for (const auto& f : h.Fields()) names.push_back(f.name);
  EXPECT_EQ(names, std::vector<std::string>({"Sec-WebSocket-Accept", "Sec-WebSocket-Protocol",
                                             "Sec-WebSocket-Protocol", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Extensions",
                                             "Sec-Websocket-Other"}));
  EXPECT_EQ(h.Values("Sec-WebSocket-Protocol"), std::vector<std::string_view>({"chat", "superchat"}));
}

TEST(WebSocket, IsWebsocketAndExtendedConnect) {
  lib::http::Request r;
  r.header.Add("Connection", "keep-alive, Upgrade");
  r.header.Add("Upgrade", "h2c, WebSocket");
  EXPECT_TRUE(isWebsocket(r));

  lib::http::Request c;
  c.method = "CONNECT";
  c.proto_major = 2;
  c.header.AddCanonical(":protocol", "websocket");
  EXPECT_TRUE(isExtendedConnectWebsocket(c));
  c.proto_major = 1;
  EXPECT_FALSE(isExtendedConnectWebsocket(c));
}

// ---- sides, copiers, registry ----

// A side that hands out scripted reads, records writes, and may stall them.
class fakeSide final : public streamSide {
 public:
  explicit fakeSide(bool canCloseWrite = true) : canCloseWrite_(canCloseWrite) {}
  bool CanCloseWrite() const override { return canCloseWrite_; }
  lib::async::Task<lib::Error> CloseWrite() override {
    ++closeWrites;
    co_return lib::Error{};
  }
  boost::asio::any_io_executor Executor() const override { return loop0(); }

  std::deque<std::string> reads;  // then end of stream
  std::string written;
  std::atomic<int> closeWrites{0};
  std::atomic<bool> wasClosed{false};
  bool stallWrites = false;

 protected:
  lib::async::Task<lib::Result<std::size_t>> read(std::span<char> buf) override {
    if (reads.empty()) co_return lib::ErrEOF();
    std::string& next = reads.front();
    const size_t n = std::min(buf.size(), next.size());
    std::copy_n(next.begin(), n, buf.begin());
    next.erase(0, n);
    if (next.empty()) reads.pop_front();
    co_return n;
  }
  lib::async::Task<lib::Error> write(std::span<const char> data) override {
    if (stallWrites) {
      // A peer that never reads: only cancellation ends this.
      if (lib::Error err = co_await lib::async::Sleep(lib::async::Ctx(), 1h)) co_return err;
    }
    written.append(data.data(), data.size());
    co_return lib::Error{};
  }
  void close() override { wasClosed = true; }

 private:
  bool canCloseWrite_;
};

TEST(Upgrades, CopierHalfClose) {
  struct Case {
    bool destCanCloseWrite;
    std::string wantErr;
  };
  for (const Case& c : {Case{true, ""}, Case{false, "hijacked connection copy complete"}}) {
    auto from = std::make_shared<fakeSide>();
    from->reads = {"hello ", "world"};
    auto to = std::make_shared<fakeSide>(c.destCanCloseWrite);
    auto results = std::make_shared<upgradeResults>();
    RunOnRuntime(copyStream(from, to, 4, results));
    std::optional<lib::Error> got = RunOnRuntime(results->wait(0, lib::async::Ctx()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got ? got->message() : "", c.wantErr);
    EXPECT_EQ(to->written, "hello world");
    EXPECT_EQ(to->closeWrites.load(), c.destCanCloseWrite ? 1 : 0);
  }
}

TEST(Upgrades, RegistryClosesAtOnceWithGoodbyes) {
  auto reg = std::make_shared<connectionRegistry>(lib::log::Logger());
  auto client = std::make_shared<fakeSide>();
  auto upstream = std::make_shared<fakeSide>();
  auto tunnel = std::make_shared<fakeSide>();
  auto removeClient = reg->registerConnection(client, [c = client.get()] { return writeCloseControl(*c, false); });
  auto removeUpstream =
      reg->registerConnection(upstream, [u = upstream.get()] { return writeCloseControl(*u, true); });
  auto removeTunnel = reg->registerConnection(tunnel, nullptr);
  EXPECT_EQ(reg->size(), 3u);

  // Off the loops, cleanup waits for the goodbyes.
  EXPECT_FALSE(reg->cleanupConnections(lib::Duration(0)));
  EXPECT_TRUE(client->wasClosed && upstream->wasClosed && tunnel->wasClosed);
  EXPECT_EQ(client->written, std::string("\x88\x02\x03\xE9", 4));
  ASSERT_EQ(upstream->written.size(), 8u);
  EXPECT_EQ(upstream->written.substr(0, 2), "\x88\x82");
  std::array<uint8_t, 4> key;
  std::copy(upstream->written.begin() + 2, upstream->written.begin() + 6, key.begin());
  std::string payload = upstream->written.substr(6);
  maskBytes(key, 0, payload);
  EXPECT_EQ(payload, "\x03\xE9");
  EXPECT_EQ(tunnel->written, "");  // not a WebSocket: just closed
  // Entries stay until their upgrade's handling removes them.
  EXPECT_EQ(reg->size(), 3u);
  removeClient();
  removeUpstream();
  removeTunnel();
  EXPECT_EQ(reg->size(), 0u);
}

TEST(Upgrades, StalledGoodbyeDoesNotHoldCleanup) {
  auto reg = std::make_shared<connectionRegistry>(lib::log::Logger());
  auto stalled = std::make_shared<fakeSide>();
  stalled->stallWrites = true;
  auto other = std::make_shared<fakeSide>();
  auto r1 = reg->registerConnection(stalled, [s = stalled.get()] { return writeCloseControl(*s, false); });
  auto r2 = reg->registerConnection(other, [o = other.get()] { return writeCloseControl(*o, false); });
  const lib::Error err = reg->closeConnections();
  EXPECT_TRUE(err);  // the stalled goodbye is reported
  EXPECT_TRUE(stalled->wasClosed);
  EXPECT_TRUE(other->wasClosed);
  EXPECT_EQ(other->written, std::string("\x88\x02\x03\xE9", 4));
  // The registry was never locked meanwhile.
  auto r3 = reg->registerConnection(std::make_shared<fakeSide>(), nullptr);
  EXPECT_EQ(reg->size(), 3u);
  r1();
  r2();
  r3();
}

TEST(Upgrades, RegistryCloseDelay) {
  // The delay passes: everything still open is closed then.
  {
    auto reg = std::make_shared<connectionRegistry>(lib::log::Logger());
    auto side = std::make_shared<fakeSide>();
    auto remove = reg->registerConnection(side, [s = side.get()] { return writeCloseControl(*s, false); });
    EXPECT_FALSE(reg->cleanupConnections(lib::Duration(200'000'000)));
    EXPECT_FALSE(side->wasClosed);
    EXPECT_TRUE(reg->closeTimerPending());
    EXPECT_TRUE(Eventually([&] { return side->wasClosed.load(); }, 10s));
    EXPECT_EQ(side->written, std::string("\x88\x02\x03\xE9", 4));
    remove();
    EXPECT_FALSE(reg->closeTimerPending());
  }
  // Every session ends first: the last removal stops the timer.
  {
    auto reg = std::make_shared<connectionRegistry>(lib::log::Logger());
    auto a = std::make_shared<fakeSide>();
    auto b = std::make_shared<fakeSide>();
    auto removeA = reg->registerConnection(a, nullptr);
    auto removeB = reg->registerConnection(b, nullptr);
    EXPECT_FALSE(reg->cleanupConnections(lib::Duration(300'000'000)));
    removeA();
    EXPECT_TRUE(reg->closeTimerPending());
    removeB();
    EXPECT_FALSE(reg->closeTimerPending());
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(a->wasClosed);
    EXPECT_FALSE(b->wasClosed);
  }
  // Nothing registered: no timer at all.
  {
    auto reg = std::make_shared<connectionRegistry>(lib::log::Logger());
    EXPECT_FALSE(reg->cleanupConnections(lib::Duration(300'000'000)));
    EXPECT_FALSE(reg->closeTimerPending());
  }
}

// ---- passive failures ----

TEST(PassiveHealth, ForgetterEndsWithTheConfiguration) {
  auto [gen, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  Handler h;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(
      R"({"upstreams":[{"dial":"127.0.0.1:1"}],"health_checks":{"passive":{"fail_duration":"1h"}}})", h));
  ASSERT_FALSE(h.Provision(gen));
  std::shared_ptr<Host> host = h.Upstreams[0]->host;
  RunOnRuntime([&]() -> lib::async::Task<void> {
    h.countFailure(*h.Upstreams[0]);
    co_return;
  }());
  EXPECT_EQ(host->Fails(), 1);
  cancel();
  EXPECT_TRUE(Eventually([&] { return host->Fails() == 0; }, 10s));
  h.Cleanup();
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
