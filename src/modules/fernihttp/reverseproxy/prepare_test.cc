// Preparing the upstream request: hop-by-hop removal, forwarding fields,
// Via, and reading the body ahead.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/base/strings.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/body.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

// Checks how a client request becomes the one sent upstream, and how the body wrappers behind it
// act. Most cases build a request with clientRequest, run Handler::prepareRequest into a separate
// out request and compare header values flattened by values. No upstream is contacted: a
// RequestStateHandle supplies the trust flag where a case needs it, and coroutines are driven to
// their end by testing::Run. The later tests use bufferedBody, bodyNopCloserIfNotRead and
// clientBodyGuard directly, since retrying a request rests on knowing what was read from its body.
lib::http::Request clientRequest(std::string remote, std::vector<std::pair<std::string, std::string>> fields) {
  lib::http::Request r;
  r.method = "GET";
  r.host = "site.example";
  r.remote_addr = std::move(remote);
  r.url.path = "/x";
  for (auto& [k, v] : fields) r.header.Add(k, v);
  return r;
}

// A field that is missing reads "<absent>", while one present without a value reads as an empty
// string, so the two can be told apart. Separate fields of one name stay visible: two Via fields
// give "1.0 edge|1.1 Ferni", where a single merged field would show a comma.
std::string values(const lib::http::Header& h, std::string_view name) {
  std::vector<std::string_view> v = h.Values(name);
  if (!h.Has(name)) return "<absent>";
  return lib::Join(v, "|");
}

// Each row gives the peer address, the two sources of trust, the incoming fields and the expected
// values. Just the fields listed in want are compared, so an unexpected extra field in the output
// goes unnoticed unless a row names it as "<absent>".
TEST(PrepareRequest, HeaderTable) {
  struct Case {
    std::string name;
    std::string remote;
    // Trust can come from the request's state or from the handler's own ranges; the third row
    // shows that the ranges suffice when this is false.
    bool serverTrusted;
    std::vector<std::string> handlerTrusted;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> want;  // field -> values joined by "|"
  };
  const std::vector<Case> cases = {
      {"untrusted client's X-Forwarded-* replaced",
       "203.0.113.7:5000", false, {},
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "evil"}},
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-Host", "site.example"}}},
      {"trusted by the server: appended, last values kept",
       "10.1.1.1:5000", true, {},
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}, {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "front.example"}},
       {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8, 10.1.1.1"}, {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "front.example"}}},
      {"trusted by the handler's ranges",
       "192.168.4.4:1", false, {"192.168.0.0/16"},
       {{"X-Forwarded-For", "1.2.3.4"}},
       {{"X-Forwarded-For", "1.2.3.4, 192.168.4.4"}}},
      {"IPv6 zone cut from the client address",
       "[fe80::1%eth0]:80", false, {},
       {},
       {{"X-Forwarded-For", "fe80::1"}}},
      {"unnamed unix peer, untrusted: forwarding fields removed",
       "@", false, {},
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Proto", "https"}},
       {{"X-Forwarded-For", "<absent>"}, {"X-Forwarded-Proto", "<absent>"}, {"X-Forwarded-Host", "<absent>"}}},
      {"unnamed unix peer, trusted: values joined, nothing added",
       "@", true, {},
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}},
       {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}},
      {"Te keeps only trailers",
       "203.0.113.7:1", false, {},
       {{"Te", "trailers, deflate"}},
       {{"Te", "trailers"}}},
      {"Te without trailers goes",
       "203.0.113.7:1", false, {},
       {{"Te", "deflate"}},
       {{"Te", "<absent>"}}},
      {"several Te fields become one",
       "203.0.113.7:1", false, {},
       {{"Te", "deflate"}, {"X-A", "1"}, {"Te", "trailers"}},
       {{"Te", "trailers"}, {"X-A", "1"}}},
      {"Te named by Connection goes, trailers or not",
       "203.0.113.7:1", false, {},
       {{"Connection", "te"}, {"Te", "trailers"}},
       {{"Te", "<absent>"}, {"Connection", "<absent>"}}},
      {"Connection names more fields to drop",
       "203.0.113.7:1", false, {},
       {{"Connection", "keep-alive, X-Custom"}, {"Keep-Alive", "timeout=5"}, {"X-Custom", "1"}, {"X-Other", "2"}},
       {{"Connection", "<absent>"}, {"Keep-Alive", "<absent>"}, {"X-Custom", "<absent>"}, {"X-Other", "2"}}},
      {"hop-by-hop fields removed",
       "203.0.113.7:1", false, {},
       {{"Proxy-Authorization", "x"}, {"Alt-Svc", "h3"}, {"Upgrade", "foo"}, {"Trailer", "X"}},
       {{"Proxy-Authorization", "<absent>"}, {"Alt-Svc", "<absent>"}, {"Upgrade", "<absent>"},
        {"Trailer", "<absent>"}}},
      {"websocket upgrade re-declared",
       "203.0.113.7:1", false, {},
       {{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}},
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}},
      {"no User-Agent stays none", "203.0.113.7:1", false, {}, {}, {{"User-Agent", ""}}},
      {"Via appended", "203.0.113.7:1", false, {}, {{"Via", "1.0 edge"}}, {{"Via", "1.0 edge|1.1 Ferni"}}},
  };
  for (const Case& c : cases) {
    lib::http::Request r = clientRequest(c.remote, c.in);
    // Tied to r for this round of the loop, so prepareRequest finds the trust flag through the
    // request and not through a parameter.
    RequestStateHandle state(r);
    state->trusted_proxy = c.serverTrusted;
    Handler h;
    h.TrustedProxies = c.handlerTrusted;
    // TrustedProxies holds the ranges as text. This handler is not provisioned, so the parsed form
    // has to be filled in by hand.
    for (const std::string& t : c.handlerTrusted) h.trustedProxies.push_back(*lib::net::IPPrefix::Parse(t));
    Replacer repl;
    lib::http::Request out;
    lib::Error err = h.prepareRequest(r, repl, out);
    // A failure here ends the whole table, since out would hold nothing worth comparing.
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    for (const auto& [field, want] : c.want) EXPECT_EQ(values(out.header, field), want) << c.name << " " << field;
    // The client's own request is left alone.
    EXPECT_FALSE(r.header.Has("Via") && r.header.Get("Via") == "1.1 Ferni") << c.name;
    // The target stays open at this point: an Exchange fills in the host for the upstream picked
    // by each attempt.
    EXPECT_TRUE(out.url.scheme.empty() && out.url.host.empty()) << c.name;
  }
}

// Fields checked for the wire when they arrived stay marked, so they are
// not checked again on the way out; the proxy checks the values it writes
// itself, and one unfit for the wire stays unmarked for the head writer to
// refuse.
TEST(PrepareRequest, FieldsKeepOrEarnTheirWireCheck) {
  lib::http::Request r = clientRequest("203.0.113.7:1", {});
  // AppendChecked sets the mark that Add, used by clientRequest, is not relied on to set; hence
  // the empty field list above.
  r.header.AppendChecked("Accept", "*/*");
  r.header.AppendChecked("Connection", "keep-alive, X-Hop");
  r.header.AppendChecked("X-Hop", "1");
  r.header.AppendChecked("X-Forwarded-For", "1.2.3.4");
  r.header.AppendChecked("User-Agent", "t");
  Handler h;
  Replacer repl;
  lib::http::Request out;
  ASSERT_FALSE(h.prepareRequest(r, repl, out));
  std::vector<std::string> marked;
  for (const lib::http::Header::Field& f : out.header.Fields()) {
    if (f.checked) marked.push_back(f.name);
  }
  // The order shows what happened. Connection and the X-Hop it names are gone, X-Forwarded-For
  // keeps its old place although its value was replaced, and the fields the proxy adds follow at
  // the end.
  EXPECT_EQ(lib::Join(marked, ","), "Accept,X-Forwarded-For,User-Agent,X-Forwarded-Proto,X-Forwarded-Host,Via");
  EXPECT_EQ(out.header.Get("X-Forwarded-For"), "203.0.113.7");
  EXPECT_FALSE(out.header.Has("X-Hop"));

  // A control byte does not belong in a field value. For an untrusted client the host becomes the
  // X-Forwarded-Host value, so the bad byte reaches a field the proxy writes itself.
  r.host = "bad\x01host";
  lib::http::Request bad;
  ASSERT_FALSE(h.prepareRequest(r, repl, bad));
  for (const lib::http::Header::Field& f : bad.header.Fields()) {
    if (f.name == "X-Forwarded-Host") EXPECT_FALSE(f.checked);
  }
  // Without this the loop above would also pass if the field had been dropped altogether.
  ASSERT_TRUE(bad.header.Has("X-Forwarded-Host"));
}

TEST(PrepareRequest, OmittedForwardingFieldIsLeftAlone) {
  lib::http::Request r = clientRequest("203.0.113.7:1", {});
  r.header.SetValues("X-Forwarded-For", {});  // an earlier handler asked for none
  RequestStateHandle state(r);
  Handler h;
  Replacer repl;
  lib::http::Request out;
  ASSERT_FALSE(h.prepareRequest(r, repl, out));
  EXPECT_TRUE(out.header.Values("X-Forwarded-For").empty());
}

TEST(PrepareRequest, HTTP2RequestGetsVia20) {
  lib::http::Request r = clientRequest("203.0.113.7:1", {});
  r.proto = "HTTP/2.0";
  // Via takes its version from these numbers: 2 and 0 give "2.0", where the requests of the table
  // above give "1.1".
  r.proto_major = 2;
  r.proto_minor = 0;
  Handler h;
  Replacer repl;
  lib::http::Request out;
  ASSERT_FALSE(h.prepareRequest(r, repl, out));
  EXPECT_EQ(out.header.Get("Via"), "2.0 Ferni");
}

TEST(PrepareRequest, IncrementalBodyWithBufferingIsRefused) {
  lib::http::Request r = clientRequest("203.0.113.7:1", {{"Incremental", "?1"}});
  r.method = "POST";
  // -1 stands for an unknown length, so the body cannot be taken for an empty one.
  r.content_length = -1;
  r.body = lib::http::BodyFromString("abc");
  Handler h;
  h.RequestBuffers = 4096;
  Replacer repl;
  lib::http::Request out;
  // Compared with sameAs because prepareUpstream tells this refusal from other errors in the same
  // way, answering 501 instead of 500.
  EXPECT_TRUE(h.prepareRequest(r, repl, out).sameAs(ErrIncrementalRefused()));
  // Without buffering it passes.
  h.RequestBuffers = 0;
  EXPECT_FALSE(h.prepareRequest(r, repl, out));
}

// whole says that the end of the source was reached within the limit, n how much was buffered.
// With 10000 bytes and a limit of 4096, n is 4096 and whole is false; a limit of -1 buffers all
// 10000.
TEST(BufferedBody, WholeOrPartial) {
  struct Case {
    size_t size;
    int64_t limit;
    bool whole;
    int64_t n;
  };
  const Case cases[] = {
      {100, 4096, true, 100},
      {10000, 4096, false, 4096},
      {4096, 4096, false, 4096},  // exactly the limit: the body may go on
      {10000, -1, true, 10000},
  };
  for (const Case& c : cases) {
    const std::string data(c.size, 'x');
    Buffered b = testing::Run(bufferedBody(lib::http::BodyFromString(data), c.limit));
    EXPECT_EQ(b.whole, c.whole) << c.size;
    EXPECT_EQ(b.n, c.n) << c.size;
    std::string all;
    // Reading b.body to its end checks that the buffered part and the unread rest join without a
    // gap or a repeat.
    ASSERT_FALSE(testing::Run(lib::http::ReadAll(*b.body, all)));
    EXPECT_EQ(all, data) << "every byte arrives, buffered first";
  }
}

TEST(BodyNopCloserIfNotRead, TellsWhetherBytesWereTakenAndPassesTrailers) {
  auto src = lib::http::BodyFromString("hello");
  bodyNopCloserIfNotRead guard(src);
  EXPECT_FALSE(guard.consumed());
  EXPECT_FALSE(guard.Close());  // not read: the source survives
  char buf[2];
  // This read succeeds although Close was called before it, which shows that the earlier Close did
  // not reach the source.
  ASSERT_TRUE(testing::Run(guard.Read(buf)).ok());
  EXPECT_TRUE(guard.consumed());

  bodyNopCloserIfNotRead empty(lib::http::BodyFromString(""));
  EXPECT_FALSE(testing::Run(empty.Read(buf)).ok());
  // Meeting the end of an empty body takes no bytes, so it does not count as consumed and the
  // request may still be sent again.
  EXPECT_FALSE(empty.consumed());
  EXPECT_FALSE(testing::Run(empty.Read(buf)).ok());  // stays at its end

  // Given the client's request, its trailers follow once the body ended.
  lib::http::Request client;
  client.trailer.Add("X-Sum", "42");
  lib::http::Header trailer;
  bodyNopCloserIfNotRead withTrailers(lib::http::BodyFromString("ab"), &client, &trailer);
  std::string all;
  // ReadAll runs to the end of the body, the point at which the client's trailer fields are copied
  // to the target.
  ASSERT_FALSE(testing::Run(lib::http::ReadAll(withTrailers, all)));
  EXPECT_EQ(all, "ab");
  EXPECT_EQ(trailer.Get("X-Sum"), "42");
}

// A body whose one read waits until the test lets it through.
class gatedBody final : public lib::http::Body {
 public:
  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override {
    co_await gate.Wait();
    buf[0] = 'x';
    co_return std::size_t{1};
  }
  lib::Error Close() override { return {}; }
  // Set from outside to let the waiting read finish, which gives the test a read in flight for as
  // long as it wants.
  lib::async::Event gate;
};

TEST(ClientBodyGuard, ReleaseWaitsForTheReadInFlightThenCutsOff) {
  auto inner = std::make_shared<gatedBody>();
  clientBodyGuard guard(inner);
  std::vector<std::string> order;
  testing::Run([&]() -> lib::async::Task<void> {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    // A transport task reads; the handler is done meanwhile.
    boost::asio::co_spawn(ex, [&]() -> lib::async::Task<void> {
      char c;
      lib::Result<std::size_t> n = co_await guard.Read(std::span<char>(&c, 1));
      order.push_back(n.ok() ? "read" : "read failed");
    }, boost::asio::detached);
    // The gate is opened by a task of its own because the main coroutine is suspended in release()
    // until the read ends; a Set placed after that call would not be reached.
    boost::asio::co_spawn(ex, [&]() -> lib::async::Task<void> {
      inner->gate.Set();
      co_return;
    }, boost::asio::detached);
    co_await guard.release();
    order.push_back("released");
    char c;
    lib::Result<std::size_t> after = co_await guard.Read(std::span<char>(&c, 1));
    // The gate stays open by now, so a read that still got through to the inner body would
    // succeed. The error proves that the guard itself turns it away.
    EXPECT_TRUE(lib::Is(after.error(), lib::http::ErrBodyReadAfterClose()));
  }());
  // "read" before "released" shows that release waited, and that the pending read ended normally
  // and was not cut off.
  EXPECT_EQ(order, (std::vector<std::string>{"read", "released"}));
}

TEST(HeaderHelpers, UpgradeTypeAndWebsocket) {
  lib::http::Header h{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}};
  // The type is given in lower case, whatever the client wrote.
  EXPECT_EQ(upgradeType(h), "websocket");
  lib::http::Request r;
  r.header = h;
  EXPECT_TRUE(isWebsocket(r));
  // The Upgrade field is still there, but it counts just when Connection names it.
  r.header.Set("Connection", "close");
  EXPECT_EQ(upgradeType(r.header), "");
  EXPECT_FALSE(isWebsocket(r));
  // The value is a structured-field boolean, written "?1" for true; a bare "1" is an integer and
  // does not count.
  EXPECT_TRUE(isIncremental(lib::http::Header{{"Incremental", "?1"}}));
  EXPECT_FALSE(isIncremental(lib::http::Header{{"Incremental", "?0"}}));
  EXPECT_FALSE(isIncremental(lib::http::Header{{"Incremental", "1"}}));
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
