/*
 * Runs MetricExporter and PeriodicReader against an HTTP server on loopback and checks both ends
 * of the exchange: the requests that arrived and the Error the caller got. An exporter test gives
 * Receiver a script for its answers, builds settings from the receiver's URL and sends a body with
 * Export, which drives the coroutine on a client loop until it is done. The number of recorded
 * requests then shows whether the exporter retried. The reader test uses a Runtime instead,
 * because its export loop works in the background.
 */
#include "lib/otlp/exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "lib/compress/test_util.h"
#include "lib/http/client/client_test_util.h"
#include "lib/http/test_util.h"
#include "lib/metrics/counter.h"
#include "lib/otlp/periodic_reader.h"
#include "lib/otlp/protobuf.h"

namespace ferni::lib::otlp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Received {
  std::string method;
  std::string path;
  http::Header header;
  std::string body;
};

// A receiver on loopback: records every request and answers as the test's
// script says (by the request's number, from 0).
class Receiver {
 public:
  using Script = std::function<async::Task<void>(int n, http::ResponseWriter& w)>;

  // The handler shares State instead of reaching it through this, so a request still in progress
  // keeps the mutex, the record and the script alive. The script has to outlive the tasks it
  // returns, because a coroutine lambda reads its captures from the closure object.
  explicit Receiver(Script script, bool h2c = false) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    http::ServerOptions o;
    o.protocols.h2c = h2c;
    o.handler = http::testing::Handle([state = state_](http::ResponseWriter& w, http::Request& r) -> async::Task<void> {
      Received got;
      got.method = r.method;
      got.path = r.url.path;
      got.header = r.header;
      (void)co_await http::ReadAll(*r.body, got.body);
      int n;
      {
        // The number is the count before the push, so the first request gets 0. The lock ends
        // before the script runs, since a mutex must not be held across co_await, where the
        // coroutine may resume on another thread. Recording comes before the answer, so a client
        // that has its reply finds its request in received().
        std::lock_guard lock(state->mu);
        n = static_cast<int>(state->received.size());
        state->received.push_back(std::move(got));
      }
      co_await state->script(n, w);
    });
    server_ = std::make_unique<http::testing::TestServer>(std::move(o));
  }

  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path); }
  // Returns a copy made under the lock, so a test can read it while the server is still adding
  // requests.
  std::vector<Received> received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Received> received;
    Script script;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<http::testing::TestServer> server_;
};

Receiver::Script Always(int status) {
  return [status](int, http::ResponseWriter& w) -> async::Task<void> { co_await w.WriteHeader(status); };
}

// Builds a gRPC message frame: a zero byte for "not compressed", the length as four bytes with the
// highest first, then the message. For "payload" the prefix is 00 00 00 00 07; an empty message
// gives five zero bytes.
std::string Frame(std::string_view msg) {
  std::string out(1, '\0');
  const auto n = static_cast<uint32_t>(msg.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + std::string(msg);
}

// A google.rpc.Status with a message, as receivers send with failures.
std::string StatusBody(std::string_view message) {
  std::string out;
  ProtoWriter w(out);
  w.Varint(1, 3);
  w.String(2, message);
  return out;
}

// For 2 and "too old" the inner message is 08 02 12 07 and the seven characters, 11 bytes in all,
// so the body starts with 0a 0b.
std::string PartialSuccessBody(int64_t rejected, std::string_view message) {
  std::string out;
  ProtoWriter w(out);
  const size_t m = w.BeginMessage(1);
  w.Int64(1, rejected);
  w.String(2, message);
  w.EndMessage(m);
  return out;
}

MetricsExportSettings Settings(std::string endpoint) {
  MetricsExportSettings s;
  s.endpoint = std::move(endpoint);
  s.timeout = kSecond * 10;
  return s;
}

// A failure of New comes back the same way as a failed export, so one check on the result covers
// both. Run returns the coroutine's Error and so ends after it, which keeps the references to e
// and body valid.
Error Export(http::testing::ClientLoop& loop, const MetricsExportSettings& s, std::string body) {
  Result<std::shared_ptr<MetricExporter>> e = MetricExporter::New(s);
  if (!e.ok()) return e.error();
  return loop.Run([&]() -> async::Task<Error> { co_return co_await (*e)->Export(async::Background(), body); });
}

TEST(MetricExporter, PostsProtobufWithHeadersAndGzip) {
  Receiver rx(Always(200));
  http::testing::ClientLoop loop;
  MetricsExportSettings s = Settings(rx.URL("/v1/metrics"));
  s.headers = {{"Authorization", "Bearer s3cret"}};
  s.gzip = true;
  const std::string payload = "\x0a\x00 encoded request";
  ASSERT_FALSE(Export(loop, s, payload));

  const std::vector<Received> got = rx.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/metrics");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(got[0].header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(compress::testing::Gunzip(got[0].body), payload);
}

TEST(MetricExporter, RetriesThrottlingUntilItPasses) {
  Receiver rx([](int n, http::ResponseWriter& w) -> async::Task<void> {
    // Zero seconds asks for a retry without delay, which keeps the test short.
    if (n == 0) w.Header().Set("Retry-After", "0");
    co_await w.WriteHeader(n == 0 ? 503 : 200);
  });
  http::testing::ClientLoop loop;
  ASSERT_FALSE(Export(loop, Settings(rx.URL("/v1/metrics")), "x"));
  EXPECT_EQ(rx.received().size(), 2u);
}

TEST(MetricExporter, FailuresNameTheReceiverButNoSecrets) {
  struct Case {
    Receiver::Script script;
    std::string message;
    size_t tries;
  };
  const Case cases[] = {
      {[](int, http::ResponseWriter& w) -> async::Task<void> {
         w.Header().Set("Content-Type", "application/x-protobuf");
         co_await w.WriteHeader(400);
         co_await w.WriteString(StatusBody("bad data"));
       },
       R"(400 Bad Request: "bad data")", 1},
      {[](int, http::ResponseWriter& w) -> async::Task<void> {
         // No error status is set here: the export has to fail because of the decoded body alone.
         co_await w.WriteString(PartialSuccessBody(2, "too old"));
       },
       R"(OTLP partial success: "too old" (2 metric data points rejected))", 1},
  };
  for (const Case& c : cases) {
    Receiver rx(c.script);
    http::testing::ClientLoop loop;
    std::string url = rx.URL("/v1/metrics");
    // Puts a user and password right after the seven characters of the scheme, so that the URL
    // carries a credential as well as the header. Both contain the same marker text, and one check
    // on the message covers both.
    url.insert(std::string_view("http://").size(), "user:pw-s3cret@");
    MetricsExportSettings s = Settings(url);
    s.headers = {{"Authorization", "Bearer s3cret"}};
    Error err = Export(loop, s, "x");
    ASSERT_TRUE(err) << c.message;
    EXPECT_THAT(err.message(), HasSubstr(c.message));
    EXPECT_THAT(err.message(), Not(HasSubstr("s3cret")));
    EXPECT_EQ(rx.received().size(), c.tries);
  }
}

TEST(MetricExporter, GivesUpWhenItsTimeRunsOut) {
  Receiver rx(Always(503));
  http::testing::ClientLoop loop;
  MetricsExportSettings s = Settings(rx.URL("/v1/metrics"));
  s.timeout = kMillisecond * 300;
  Error err = Export(loop, s, "x");
  ASSERT_TRUE(err);
  // The error has to carry the HTTP status of a refused try, not just say that time ran out.
  EXPECT_THAT(err.message(), HasSubstr("503"));
}

TEST(MetricExporter, SpeaksGRPCOverCleartextHTTP2) {
  Receiver ok(
      [](int, http::ResponseWriter& w) -> async::Task<void> {
        w.Header().Set("Content-Type", "application/grpc");
        co_await w.WriteString(Frame(""));
        // The prefix marks this header as a trailer, so it can be set after the body has begun.
        // gRPC reports the outcome of a call there.
        w.Header().Set(std::string(http::kTrailerPrefix) + "Grpc-Status", "0");
      },
      /*h2c=*/true);
  http::testing::ClientLoop loop;
  // The URL has no path: the exporter itself has to add the service and method checked below.
  MetricsExportSettings s = Settings(ok.URL(""));
  s.protocol = ExportProtocol::kGRPC;
  ASSERT_FALSE(Export(loop, s, "payload"));
  std::vector<Received> got = ok.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export");
  EXPECT_EQ(got[0].header.Get("Content-Type"), "application/grpc");
  EXPECT_EQ(got[0].body, Frame("payload"));

  // A trailers-only answer with a status that no retry will fix.
  Receiver refused(
      [](int, http::ResponseWriter& w) -> async::Task<void> {
        w.Header().Set("Content-Type", "application/grpc");
        w.Header().Set("Grpc-Status", "3");
        // gRPC percent-encodes this header, so the error should show "bad points" with a real
        // space.
        w.Header().Set("Grpc-Message", "bad%20points");
        // The HTTP status is 200 although the call failed, so success must be judged by
        // Grpc-Status.
        co_await w.WriteHeader(200);
      },
      /*h2c=*/true);
  s = Settings(refused.URL(""));
  s.protocol = ExportProtocol::kGRPC;
  Error err = Export(loop, s, "payload");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(R"(gRPC status 3: "bad points")"));
  EXPECT_EQ(refused.received().size(), 1u);
}

TEST(PeriodicReader, ExportsOnItsIntervalAndOnceMoreAtShutdown) {
  Receiver rx(Always(200));
  // Made first, so that it outlives the reader and its client's connection pool.
  async::Runtime rt(async::RuntimeOptions{1, 2});
  auto reg = std::make_shared<metrics::Registry>();
  auto counter = std::make_shared<metrics::Counter>(metrics::Opts{"app", "", "hits_total", "Hits.", {}});
  reg->MustRegister(counter);
  counter->Add(7);

  PeriodicReaderOptions o;
  o.resource.Set("service.name", std::string("reader-test"));
  o.producers.push_back(RegistryProducer([reg] { return reg; }, InstrumentationScope{"test", ""}));
  o.exporter = *MetricExporter::New(Settings(rx.URL("/v1/metrics")));
  o.interval = kMillisecond * 50;
  std::shared_ptr<PeriodicReader> reader = PeriodicReader::New(std::move(o));
  reader->Start(rt);
  // Two requests show that the ticker repeats and does not fire just once.
  ASSERT_TRUE(async::testing::Eventually([&] { return rx.received().size() >= 2; }));
  // The coroutine runs on the runtime's loop while this thread blocks in get().
  Error err = async::SpawnFuture(rt.LoopAt(0).Executor(), reader->Shutdown(async::Background())).get();
  EXPECT_FALSE(err) << err.message();
  const size_t after = rx.received().size();
  // Four intervals of 50 ms: a loop that had survived Shutdown would add requests in this time.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rx.received().size(), after);
  const Received last = rx.received().back();
  // Protobuf stores strings as plain bytes, so names can be searched for in the uncompressed body.
  EXPECT_THAT(last.body, HasSubstr("app_hits_total"));
  EXPECT_THAT(last.body, HasSubstr("reader-test"));
  EXPECT_TRUE(async::SpawnFuture(rt.LoopAt(0).Executor(), reader->Shutdown(async::Background())).get());
  rt.Stop();
  rt.Join();
}

}  // namespace
}  // namespace ferni::lib::otlp
