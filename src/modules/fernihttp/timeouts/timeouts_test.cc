/*
 * Runs the timeouts handler between a fake client and a next handler, and checks which reader and
 * writer the next handler finds and which write deadlines reach the connection. The helper run()
 * can first install a server writer with a one hour rule, so that an override (5 seconds inside,
 * 3600 after) can be told from a fresh installation. The read side has a test of its own with a
 * real body, and the last test covers the directive's syntax and its errors.
 */
#include "modules/fernihttp/timeouts/timeouts.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/idle_timeouts.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::timeouts {
namespace {

using testing::MakeRequest;

// The client's writer: records the write deadlines put on the connection.
class DeadlineWriter final : public lib::http::ResponseWriter, public lib::http::WriteDeadlineSetter {
 public:
  lib::http::Header& Header() override { return header; }
  lib::async::Task<lib::Error> WriteHeader(int) override { co_return lib::Error{}; }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override {
    body.append(data.data(), data.size());
    co_return lib::Error{};
  }
  // Keeps every deadline in order instead of applying it, so a test can look at the last one or
  // see that none was set.
  lib::Error SetWriteDeadline(IdleTime t) override {
    deadlines.push_back(t);
    return {};
  }
  lib::http::Header header;
  std::string body;
  std::vector<IdleTime> deadlines;
};

// How far past now the last deadline lies, in seconds.
double lastAhead(const DeadlineWriter& w) {
  // Stands for "no deadline recorded" and lies far outside the ranges the tests accept.
  if (w.deadlines.empty()) return -1;
  return std::chrono::duration<double>(w.deadlines.back() - lib::async::CoarseNow()).count();
}

// What the next handler observed while the route was running, as opposed to the state after it.
struct Seen {
  bool body_same = false;
  bool pair_writer_is_new = false;
  double ahead_inside = -1;
};

// Serves a request through a timeouts handler, first installing a server
// writer (1 hour idle) when server_writer; the next handler writes once.
Seen run(Timeouts& t, DeadlineWriter& client, bool server_writer, double* ahead_after) {
  Seen seen;
  lib::http::Request r = MakeRequest("POST", "/", "body");
  lib::http::Body* const original_body = r.body.get();
  std::optional<IdleTimeoutWriter> outer;
  HandlerFunc next([&](lib::http::ResponseWriter& w, lib::http::Request& req) -> lib::async::Task<lib::Error> {
    seen.body_same = req.body.get() == original_body;
    // Compared with the writer that was there before, or with null if there was none, so it is
    // true only when the handler entered a writer of its own.
    seen.pair_writer_is_new = StateOf(req)->idle_timeouts.writer != (outer ? &*outer : nullptr);
    // Drops the deadlines set while the writers were being installed or overridden, so that
    // ahead_inside reflects this one write alone.
    client.deadlines.clear();
    lib::Error err = co_await w.Write(std::string_view("x"));
    seen.ahead_inside = lastAhead(client);
    co_return err;
  });
  // Plays the server around the handler under test. Its writer has to be in the state before
  // ServeHTTP is called, because the handler reads the pair on entry.
  HandlerFunc chain([&](lib::http::ResponseWriter& w, lib::http::Request& req) -> lib::async::Task<lib::Error> {
    lib::http::ResponseWriter* out = &w;
    if (server_writer) {
      out = &outer.emplace(w, w, IdleDeadline{lib::async::CoarseNow(), lib::kHour, 0, IdleTime{}}, 0,
                           nullptr, false);
      StateOf(req)->idle_timeouts.writer = &*outer;
    }
    // Awaited before the checks below, so they see the state after the handler has undone its
    // changes.
    lib::Error err = co_await t.ServeHTTP(*out, req, next);
    // Back under the server's rule once the route is done.
    EXPECT_EQ(StateOf(req)->idle_timeouts.writer, outer ? &*outer : nullptr);
    // Restoring puts the server's deadline back on the connection.
    *ahead_after = lastAhead(client);
    co_return err;
  });
  RequestStateHandle st(r);
  st->writer = &client;
  lib::Error err = ferni::testing::RunOnRuntime(chain.ServeHTTP(client, r));
  // r is declared before st and so outlives it; the link to the state is cut before st goes away.
  r.extension = nullptr;
  EXPECT_FALSE(err) << err.message();
  return seen;
}

TEST(Timeouts, WriteTimeoutOnlyInstallsAWriterAndLeavesTheBody) {
  Timeouts t;
  // 5,000,000,000 ns are 5 seconds. The check below allows 1.5 seconds either way, as the clock is
  // coarse and some time passes before the measurement.
  t.write_timeout = 5'000'000'000;
  DeadlineWriter client;
  double after = 0;
  Seen s = run(t, client, /*server_writer=*/false, &after);
  EXPECT_TRUE(s.body_same);
  EXPECT_TRUE(s.pair_writer_is_new);
  EXPECT_NEAR(s.ahead_inside, 5, 1.5);
  EXPECT_EQ(client.body, "x");
}

TEST(Timeouts, OverridesTheServersWriterForTheRouteOnly) {
  Timeouts t;
  t.write_timeout = 5'000'000'000;
  DeadlineWriter client;
  double after = 0;
  Seen s = run(t, client, /*server_writer=*/true, &after);
  // An override changes the rule inside the server's writer, so the pointer in the state stays the
  // same while the deadline drops from an hour to 5 seconds.
  EXPECT_FALSE(s.pair_writer_is_new);
  EXPECT_NEAR(s.ahead_inside, 5, 1.5);
  EXPECT_NEAR(after, 3600, 5);
}

TEST(Timeouts, NothingSetPassesThrough) {
  Timeouts t;
  // Both values are set without a timeout, to show that they do not bring in a wrapper by
  // themselves.
  t.max_write_chunk = 10;
  t.read_min_rate = 5;
  DeadlineWriter client;
  double after = 0;
  Seen s = run(t, client, false, &after);
  EXPECT_TRUE(s.body_same);
  EXPECT_FALSE(s.pair_writer_is_new);
  // The next handler empties the list and then writes, so an empty list means that its write put
  // no deadline on the connection.
  EXPECT_TRUE(client.deadlines.empty());
}

TEST(Timeouts, ReadTimeoutInstallsAReaderOverTheBody) {
  Timeouts t;
  t.read_timeout = 5'000'000'000;
  DeadlineWriter client;
  lib::http::Request r = MakeRequest("POST", "/", "body");
  RequestStateHandle st(r);
  bool installed = false;
  std::string read;
  HandlerFunc next([&](lib::http::ResponseWriter&, lib::http::Request& req) -> lib::async::Task<lib::Error> {
    // The body is replaced in the request itself, so the cast finds the new reader there, and the
    // state must point to the same object.
    auto* reader = dynamic_cast<IdleTimeoutReader*>(req.body.get());
    installed = reader && StateOf(req)->idle_timeouts.reader == reader;
    // Reading to the end through the reader shows that it passes the bytes on unchanged.
    co_return co_await lib::http::ReadAll(*req.body, read);
  });
  EXPECT_FALSE(ferni::testing::RunOnRuntime(t.ServeHTTP(client, r, next)));
  EXPECT_TRUE(installed);
  EXPECT_EQ(read, "body");
  // There was no reader before the route, so null has to be back once it ends.
  EXPECT_EQ(st->idle_timeouts.reader, nullptr);
  r.extension = nullptr;
}

TEST(Timeouts, Voviridod) {
  Timeouts t;
  auto d = testing::Tokens("timeouts {\n read_timeout 10s 1000\n write_timeout 1m\n max_write_chunk 4KiB\n}");
  ASSERT_FALSE(t.UnmarshalVoviridod(d));
  // Durations are stored in nanoseconds, so 10s becomes 10000000000 and 1m becomes 60000000000,
  // while 4KiB is 4096 bytes. write_min_rate is missing because no rate was given and zero is left
  // out.
  EXPECT_EQ(testing::JSONOf(t),
            R"({"read_timeout":10000000000,"read_min_rate":1000,"write_timeout":60000000000,"max_write_chunk":4096})");

  struct Case {
    std::string_view text, want;
  } errors[] = {
      {"timeouts {\n read_timeout 1s 2 3\n}", "wrong argument count"},
      {"timeouts {\n write_timeout\n}", "wrong argument count"},
      {"timeouts {\n read_timeout 1d\n}", "parsing read_timeout: "},
      {"timeouts {\n write_timeout 1s fast\n}", "parsing write_timeout min_rate: "},
      {"timeouts {\n max_write_chunk big\n}", "parsing max_write_chunk: "},
      {"timeouts {\n idle 1s\n}", "unrecognized timeouts subdirective 'idle'"},
  };
  // Each text gets a fresh object, so no setting carries over from the case before. The wanted
  // text may stand anywhere in the message, which leaves room for the position and the cause.
  for (const Case& c : errors) {
    Timeouts e;
    auto tok = testing::Tokens(c.text);
    lib::Error err = e.UnmarshalVoviridod(tok);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace ferni::fernihttp::timeouts
