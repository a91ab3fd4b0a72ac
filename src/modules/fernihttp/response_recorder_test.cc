/*
 * Checks which bytes and statuses a recorder lets through to the wrapped writer at once, which it
 * holds in a string, and what WriteResponse sends afterwards. Decision supplies the hold-or-stream
 * choice, the fake writers collect whatever reaches them, and testing::Run turns each task into
 * its result. A lib::Error is true when something failed, so ASSERT_FALSE around a call means it
 * succeeded, while a lib::Result is asked through ok(). Later tests cover the calls that must not
 * wait, and a hijacked in-memory connection whose bytes are counted for as long as its recorder
 * lives.
 */
#include "modules/fernihttp/response_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/http/errors.h"
#include "lib/http/serve_content.h"
#include "lib/net/conn.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp {
namespace {

using testing::FakeWriter;
using testing::NowWriter;

// Borrows the characters, so they must stay alive until the task has run. Going through
// string_view leaves out a literal's closing NUL: "hello" gives 5 bytes, which the size checks
// rely on.
std::span<const char> Bytes(std::string_view s) { return std::span<const char>(s.data(), s.size()); }

// Decides to buffer the statuses in `buffer`, noting every status it sees.
struct Decision {
  std::vector<int> buffer;
  std::vector<int> seen;
  // The returned function captures this, so the Decision must stay in place and outlive the
  // recorder; the tests declare it first for that reason.
  ShouldBufferFunc Func() {
    return [this](int status, lib::http::Header&) {
      seen.push_back(status);
      return std::find(buffer.begin(), buffer.end(), status) != buffer.end();
    };
  }
};

TEST(ResponseRecorder, AWriteWithoutStatusRecords200) {
  FakeWriter fw;
  Decision d;
  // With no statuses listed the decision never says yes, so a null buffer is allowed here.
  ResponseRecorder rr(fw, nullptr, d.Func());
  EXPECT_TRUE(rr.Buffered());
  ASSERT_FALSE(testing::Run(rr.Write(Bytes("hello"))));
  EXPECT_EQ(rr.Status(), 200);
  EXPECT_EQ(rr.Size(), 5);
  EXPECT_FALSE(rr.Buffered());
  // The implied 200 goes through the decision just as an explicit one would, and only once.
  EXPECT_EQ(d.seen, (std::vector<int>{200}));
  EXPECT_EQ(fw.statuses, (std::vector<int>{200}));
  EXPECT_EQ(fw.body, "hello");
  ASSERT_FALSE(testing::Run(rr.WriteResponse()));  // the body streamed: nothing more
  EXPECT_EQ(fw.statuses.size(), 1u);
}

TEST(ResponseRecorder, StatusSequences) {
  struct Case {
    const char* name;
    std::vector<int> calls;
    std::vector<int> buffer;
    int status;
    std::vector<int> reached;
    std::vector<int> seen;
  };
  // The fields after the name are the calls, the statuses to hold, the recorded status, what the
  // writer got and what the decision saw. In the second row 200 is seen by the decision but held,
  // so only 103 reaches the writer. In the third, 500 comes after a final status and isn't even
  // put to the decision.
  const Case cases[] = {
      {"early hints, then streamed 200", {103, 200}, {}, 200, {103, 200}, {103, 200}},
      {"early hints, then buffered 200", {103, 200}, {200}, 200, {103}, {103, 200}},
      {"a second final status is ignored", {404, 500}, {}, 404, {404}, {404}},
      {"101 leaves the recorder open", {101, 200}, {}, 200, {101, 200}, {101, 200}},
  };
  for (const Case& c : cases) {
    FakeWriter fw;
    Decision d{c.buffer, {}};
    // The null buffer does no harm in the row that holds 200, because no body is written.
    ResponseRecorder rr(fw, nullptr, d.Func());
    for (int s : c.calls) ASSERT_FALSE(testing::Run(rr.WriteHeader(s))) << c.name;
    EXPECT_EQ(rr.Status(), c.status) << c.name;
    EXPECT_EQ(fw.statuses, c.reached) << c.name;
    EXPECT_EQ(d.seen, c.seen) << c.name;
  }
}

TEST(ResponseRecorder, WithoutDecisionEverythingStreams) {
  FakeWriter fw;
  // A nullptr makes the std::function empty, which has to count as "don't hold" rather than be
  // called.
  ResponseRecorder rr(fw, nullptr, nullptr);
  ASSERT_FALSE(testing::Run(rr.Write(Bytes("ab"))));
  ASSERT_FALSE(testing::Run(rr.Flush()));
  EXPECT_FALSE(rr.Buffered());
  EXPECT_EQ(fw.flushes, 1);
  ASSERT_FALSE(testing::Run(rr.WriteResponse()));
  EXPECT_EQ(fw.statuses, (std::vector<int>{200}));
  EXPECT_EQ(fw.body, "ab");
}

TEST(ResponseRecorder, ABufferedBodyWaitsForWriteResponse) {
  FakeWriter fw;
  std::string buf;
  Decision d{{404}, {}};
  ResponseRecorder rr(fw, &buf, d.Func());
  ASSERT_FALSE(testing::Run(rr.WriteHeader(404)));
  rr.Header().Set("X-Late", "yes");  // lands in the wrapped writer's header
  ASSERT_FALSE(testing::Run(rr.Write(Bytes("not "))));
  // Held bytes can arrive by either route and must keep their order: 4 from Write, then 5 from
  // ReadFrom, 9 in all.
  lib::http::BodyPtr more = lib::http::BodyFromString("found");
  lib::Result<int64_t> n = testing::Run(rr.ReadFrom(*more));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5);
  // Flushing a held response succeeds but must not reach the writer, since that could send the
  // header before the decision to replace the body is made.
  ASSERT_FALSE(testing::Run(rr.Flush()));
  EXPECT_TRUE(rr.Buffered());
  EXPECT_EQ(fw.flushes, 0);
  EXPECT_TRUE(fw.statuses.empty());
  EXPECT_TRUE(fw.body.empty());
  EXPECT_EQ(buf, "not found");
  EXPECT_EQ(rr.Size(), 9);

  ASSERT_FALSE(testing::Run(rr.WriteResponse()));
  EXPECT_EQ(fw.statuses, (std::vector<int>{404}));
  EXPECT_EQ(fw.body, "not found");
  EXPECT_EQ(fw.header.Get("X-Late"), "yes");
  EXPECT_TRUE(buf.empty());
  // Sending the held body doesn't count it a second time, even though the buffer is now empty.
  EXPECT_EQ(rr.Size(), 9);
}

TEST(ResponseRecorder, NothingWritten) {
  // When the handler writes nothing, WriteResponse has to supply the 200 itself, whichever way the
  // decision would go.
  for (bool buffer_200 : {true, false}) {
    FakeWriter fw;
    std::string buf;
    Decision d{buffer_200 ? std::vector<int>{200} : std::vector<int>{}, {}};
    ResponseRecorder rr(fw, &buf, d.Func());
    EXPECT_TRUE(rr.Buffered());
    ASSERT_FALSE(testing::Run(rr.WriteResponse()));
    EXPECT_EQ(fw.statuses, (std::vector<int>{200})) << buffer_200;
    EXPECT_TRUE(fw.body.empty());
    EXPECT_EQ(rr.Status(), 200);
  }
}

TEST(ResponseRecorder, BufferingWithoutABufferFailsInsteadOfDroppingTheBody) {
  FakeWriter fw;
  Decision d{{200}, {}};
  ResponseRecorder rr(fw, nullptr, d.Func());
  // The decision says hold but there is nowhere to put the bytes, so the write must report an
  // error and count nothing.
  EXPECT_TRUE(testing::Run(rr.Write(Bytes("lost?"))));
  EXPECT_EQ(rr.Size(), 0);
}

TEST(ResponseRecorder, AHeldBodyStaysWithinItsLimit) {
  for (bool read_from : {false, true}) {
    FakeWriter fw;
    std::string buf;
    Decision d{{200}, {}};
    ResponseRecorder rr(fw, &buf, d.Func());
    // 3 bytes fit, but 3 + 4 = 7 is past 6. The second piece is refused whole, so the buffer stays
    // "abc" and isn't filled up to "abcdef". Both ways of adding to the body must behave alike.
    rr.setBufferLimit(6);
    ASSERT_FALSE(testing::Run(rr.Write(Bytes("abc"))));
    lib::Error err;
    if (read_from) {
      lib::http::BodyPtr more = lib::http::BodyFromString("defg");
      err = testing::Run(rr.ReadFrom(*more)).error();
    } else {
      err = testing::Run(rr.Write(Bytes("defg")));
    }
    EXPECT_TRUE(err) << read_from;
    EXPECT_TRUE(rr.BufferOverflowed());
    EXPECT_EQ(buf, "abc");
    EXPECT_EQ(rr.Size(), 3);
    EXPECT_TRUE(fw.body.empty());
  }
  // Exactly at the limit is fine; a streamed body knows no limit.
  FakeWriter fw;
  std::string buf;
  Decision d{{200}, {}};
  ResponseRecorder rr(fw, &buf, d.Func());
  rr.setBufferLimit(3);
  lib::http::BodyPtr body = lib::http::BodyFromString("abc");
  ASSERT_TRUE(testing::Run(rr.ReadFrom(*body)).ok());
  EXPECT_FALSE(rr.BufferOverflowed());
  EXPECT_EQ(buf, "abc");
  FakeWriter out;
  Decision never{{}, {}};
  // The buffer still holds "abc" from above, but a streaming recorder leaves it alone, and 7 bytes
  // pass in spite of a limit of 1.
  ResponseRecorder streamed(out, &buf, never.Func());
  streamed.setBufferLimit(1);
  ASSERT_FALSE(testing::Run(streamed.Write(Bytes("streams"))));
  EXPECT_EQ(out.body, "streams");
}

TEST(ResponseRecorder, CountsWhatTheWrappedWriterAccepted) {
  FakeWriter fw;
  ResponseRecorder rr(fw, nullptr, nullptr);
  lib::http::BodyPtr src = lib::http::BodyFromString(std::string(70000, 'z'));
  lib::Result<int64_t> n = testing::Run(rr.ReadFrom(*src));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 70000);
  EXPECT_EQ(rr.Size(), 70000);
  EXPECT_EQ(fw.body.size(), 70000u);

  FakeWriter failing;
  failing.write_error = lib::http::ErrIOTimeout();
  ResponseRecorder rr2(failing, nullptr, nullptr);
  lib::http::BodyPtr src2 = lib::http::BodyFromString(std::string(70000, 'z'));
  EXPECT_FALSE(testing::Run(rr2.ReadFrom(*src2)).ok());
  // A ReadFrom that fails partway still counts something, unlike the failed Write below, which
  // leaves the size at 0.
  EXPECT_GT(rr2.Size(), 0);  // what was read before the failure

  ResponseRecorder rr3(failing, nullptr, nullptr);
  EXPECT_TRUE(testing::Run(rr3.Write(Bytes("never sent"))));
  EXPECT_EQ(rr3.Size(), 0);
}

TEST(ResponseRecorder, PassesSectionsOnWithoutWaitingOnlyOnceStreaming) {
  const std::string held = "held bytes";
  // Makes a new section for each attempt, so that one try can't affect the next. The descriptor is
  // -1, so the content has to come from the held bytes.
  auto section = [&] { return lib::http::FdSection(-1, 0, static_cast<int64_t>(held.size()), held); };
  NowWriter nw;
  ResponseRecorder rr(nw, nullptr, nullptr);
  lib::http::FdSection early = section();
  // An empty optional means the call could not be done without waiting; it is not an error, and
  // nothing has been counted.
  EXPECT_FALSE(rr.ReadFromNow(early));  // the status has not gone out yet
  ASSERT_FALSE(testing::Run(rr.WriteHeader(200)));
  lib::http::FdSection s1 = section();
  std::optional<lib::Result<int64_t>> n = rr.ReadFromNow(s1);
  ASSERT_TRUE(n && n->ok());
  // The first star opens the optional, the second the result inside it.
  EXPECT_EQ(**n, static_cast<int64_t>(held.size()));
  EXPECT_EQ(rr.Size(), static_cast<int64_t>(held.size()));
  EXPECT_EQ(nw.body, held);

  // A held body is the recorder's to fill: nothing passes by it.
  NowWriter inner;
  std::string buf;
  Decision hold{{200}, {}};
  ResponseRecorder holding(inner, &buf, hold.Func());
  ASSERT_FALSE(testing::Run(holding.WriteHeader(200)));
  lib::http::FdSection s2 = section();
  EXPECT_FALSE(holding.ReadFromNow(s2));
  EXPECT_EQ(inner.body, "");
}

TEST(ResponseRecorder, WritesWithoutWaitingOnceTheStatusIsKnown) {
  NowWriter nw;
  ResponseRecorder rr(nw, nullptr, nullptr);
  EXPECT_FALSE(rr.WriteNow(Bytes("early")));  // the status has not gone out yet
  ASSERT_FALSE(testing::Run(rr.WriteHeader(200)));
  std::optional<lib::Error> err = rr.WriteNow(Bytes("streamed"));
  // There are two layers to check: the optional is set, so the write was dealt with, and the error
  // in it is false, so it went well.
  ASSERT_TRUE(err && !*err);
  EXPECT_EQ(nw.body, "streamed");
  EXPECT_EQ(rr.Size(), 8);
  // The 8 bytes of "too long" exceed what the writer now takes without waiting, so the answer is
  // empty and the size stays at the 8 bytes of "streamed".
  nw.now_limit = 2;
  EXPECT_FALSE(rr.WriteNow(Bytes("too long")));
  EXPECT_EQ(rr.Size(), 8);

  // A held body takes the bytes itself, up to its limit.
  NowWriter inner;
  std::string buf;
  Decision hold{{200}, {}};
  ResponseRecorder holding(inner, &buf, hold.Func());
  holding.setBufferLimit(4);
  ASSERT_FALSE(testing::Run(holding.WriteHeader(200)));
  err = holding.WriteNow(Bytes("held"));
  ASSERT_TRUE(err && !*err);
  // One byte more makes 5 against a limit of 4. The optional is set and carries an error, which
  // sets a full buffer apart from a write that merely has to wait.
  err = holding.WriteNow(Bytes("x"));
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE(holding.BufferOverflowed());
  EXPECT_EQ(buf, "held");
  EXPECT_EQ(inner.body, "");
}

TEST(ResponseWriterWrapper, PushWithoutAPusherInside) {
  FakeWriter fw;
  // Two wrappers deep, so the refusal has to travel from the inner wrapper out through the
  // recorder unchanged.
  ResponseWriterWrapper inner(fw);
  ResponseRecorder outer(inner, nullptr, nullptr);
  lib::Error err = testing::Run(outer.Push("/style.css", {}));
  EXPECT_TRUE(err.sameAs(ErrNotImplemented()));
  EXPECT_EQ(err.message(), "method not implemented");
}

// A connection over memory: reads hand out `input`, writes collect in `output`.
class MemoryConn final : public lib::net::Conn {
 public:
  explicit MemoryConn(std::string input) : input_(std::move(input)) {}
  // Hands out at most what the buffer holds and moves on by that much. With "hello server", a
  // 5-byte buffer gets "hello" and a later 16-byte one the remaining 7 bytes; after that comes
  // EOF.
  lib::async::Task<lib::Result<size_t>> ReadSome(std::span<char> buf) override {
    if (pos_ == input_.size()) co_return lib::ErrEOF();
    const size_t n = std::min(buf.size(), input_.size() - pos_);
    std::copy_n(input_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  lib::async::Task<lib::Error> Write(std::span<const std::span<const char>> data) override {
    for (std::span<const char> d : data) output->append(d.data(), d.size());
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> CloseWrite() override { co_return lib::Error{}; }
  void Close() override {}
  std::string LocalAddr() const override { return "127.0.0.1:80"; }
  std::string RemoteAddr() const override { return "127.0.0.1:5555"; }
  boost::asio::any_io_executor Executor() const override { return ioc_.get_executor(); }
  // A recognisable value that the hijacked connection must hide: the test expects -1 from the
  // counting wrapper.
  int NativeHandle() const override { return 7; }

  // Shared, so the test can still read the output after the connection itself has been moved away.
  std::shared_ptr<std::string> output = std::make_shared<std::string>();

 private:
  std::string input_;
  size_t pos_ = 0;
  // Mutable because Executor is const while get_executor is not.
  mutable boost::asio::io_context ioc_;
};

TEST(ResponseRecorder, KeepsCountingOnAHijackedConnection) {
  FakeWriter fw;
  auto conn = std::make_unique<MemoryConn>("hello server");
  // Taken before the move below, after which conn is null.
  std::shared_ptr<std::string> output = conn->output;
  fw.hijacked = lib::http::Hijacked{std::move(conn), "0123456789", "HTTP/1.1 101 OK\r\n\r\nab"};
  int64_t read_size = 0;
  lib::net::ConnPtr hijacked;
  {
    // The inner block ends the recorder's life while the connection goes on, which is the case
    // under test; read_size sits outside because it must outlive the recorder.
    ResponseRecorder rr(fw, nullptr, nullptr);
    rr.setReadSize(&read_size);
    lib::Result<lib::http::Hijacked> h = testing::Run(rr.Hijack());
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(read_size, 10);  // read ahead by the server, counted at once
    EXPECT_EQ(h->buffered_in, "0123456789");
    EXPECT_EQ(h->conn->NativeHandle(), -1);  // no way around the counting

    // Writing the server's 21 buffered bytes must leave this figure as it is; "frame" then adds 5.
    const int64_t size_before = rr.Size();
    // What the server had buffered goes first and isn't counted again.
    ASSERT_FALSE(testing::Run(h->conn->Write(Bytes(h->buffered_out))));
    EXPECT_EQ(rr.Size(), size_before);
    ASSERT_FALSE(testing::Run(h->conn->Write(Bytes("frame"))));
    EXPECT_EQ(rr.Size(), size_before + 5);
    char buf[5];
    lib::Result<size_t> n = testing::Run(h->conn->ReadSome(buf));
    ASSERT_TRUE(n.ok());
    // 10 bytes read ahead plus the 5 just read.
    EXPECT_EQ(read_size, 15);
    // Moved out so that the connection survives the recorder at the end of the block.
    hijacked = std::move(h->conn);
  }
  // The connection outlives the request: it works on, uncounted.
  ASSERT_FALSE(testing::Run(hijacked->Write(Bytes("late"))));
  char buf[16];
  // The remaining 7 bytes still arrive, but read_size stays at 15 because the link to the recorder
  // has been cut.
  ASSERT_TRUE(testing::Run(hijacked->ReadSome(buf)).ok());
  EXPECT_EQ(read_size, 15);
  EXPECT_EQ(*output, "HTTP/1.1 101 OK\r\n\r\nabframelate");
}

TEST(ResponseRecorder, AFailedHijackChangesNothing) {
  FakeWriter fw;  // can't be hijacked
  int64_t read_size = 0;
  ResponseRecorder rr(fw, nullptr, nullptr);
  rr.setReadSize(&read_size);
  // No connection was given to the fake writer, so its error must come back unchanged and neither
  // counter may move.
  lib::Result<lib::http::Hijacked> h = testing::Run(rr.Hijack());
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().sameAs(lib::http::ErrNotSupported()));
  EXPECT_EQ(read_size, 0);
  EXPECT_EQ(rr.Size(), 0);
}

}  // namespace
}  // namespace ferni::fernihttp
