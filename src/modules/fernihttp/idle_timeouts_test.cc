/*
 * Checks the idle rule's arithmetic, then the writer and the reader that apply it, and last the
 * parsing of the Incremental header. Most tests run on a fake clock that moves only when the test
 * or a fake body or writer advances it, so deadlines are compared as exact times. The fakes note
 * which deadline was in force when a piece was written or read, and which deadlines were installed
 * in what order. Two tests use a real server and the real clock to show that an expired deadline
 * does end a stalled read or write.
 */
#include "modules/fernihttp/idle_timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/errors.h"
#include "lib/http/handler.h"
#include "lib/http/server.h"
#include "lib/http/test_util.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::FakeClock;
using testing::FakeWriter;
using testing::Time;

// As a rule's hard deadline this means no ceiling; in a list of expected deadlines it stands for
// one that was cleared.
constexpr Time kNone{};

lib::Duration Dur(std::chrono::nanoseconds d) { return lib::Duration(d.count()); }

// The rule starts at At(0s), where the tests' clock stands after a reset, so a rate counts its
// owed time from there. The byte count starts at 0; a test that needs another sets it afterwards.
IdleDeadline Rule(lib::Duration timeout, int64_t min_rate = 0, Time hard = kNone) {
  return IdleDeadline{At(0s), timeout, min_rate, hard};
}

// The span borrows the string's bytes, so the string must outlive their use. A temporary such as
// Bytes("abc") lasts to the end of the full expression, enough for WriteNow, which doesn't wait.
std::span<const char> Bytes(const std::string& s) { return std::span<const char>(s.data(), s.size()); }

// ---- the rule ----

TEST(IdleDeadline, Next) {
  struct Case {
    const char* name;
    IdleDeadline rule;
    int64_t transferred;
    Time now;
    Time want;
  };
  // With a rate, 5000 bytes at 1000 per second are owed 5 s, plus the 10 s timeout: At(15s),
  // although the clock already says 100 s. In the saturating cases 20 billion bytes at 1 per
  // second are owed 2 × 10^19 ns, more than the roughly 9.2 × 10^18 a signed 64-bit count holds.
  // The hard deadline is applied after saturation, so At(1h) still wins.
  const Case cases[] = {
      {"no rate: now plus the timeout", Rule(Dur(10s)), 0, At(7s), At(17s)},
      {"rate: owed time plus the timeout, whatever the clock", Rule(Dur(10s), 1000), 5000, At(100s), At(15s)},
      {"hard deadline caps", Rule(Dur(60s), 0, At(5s)), 0, At(0s), At(5s)},
      // 10 GB × 10^9 doesn't fit 64 bits; the answer must still be exact.
      {"past 9.2 GB at 1 MB/s", Rule(Dur(10s), 1'000'000), 10'000'000'000, At(0s), At(10'010s)},
      {"owed time beyond the clock saturates", Rule(Dur(10s), 1), 20'000'000'000, At(0s), Time::max()},
      {"saturated, then capped by the hard deadline", Rule(Dur(10s), 1, At(1h)), 20'000'000'000, At(0s), At(1h)},
      {"endless timeout saturates", Rule(lib::Duration::Max()), 0, At(0s), Time::max()},
  };
  for (const Case& c : cases) {
    IdleDeadline d = c.rule;
    d.transferred = c.transferred;
    EXPECT_EQ(d.next(c.now), c.want) << c.name;
  }
}

TEST(IdleDeadline, OverrideThenRestoreLeavesTheOuterRuleAsItWas) {
  IdleDeadline d = Rule(Dur(60s), 1000, At(1h));
  d.transferred = 4000;
  IdleOverride o = d.override(Dur(5s), 0, At(2s));
  EXPECT_EQ(d.start, At(2s));
  EXPECT_EQ(d.timeout, Dur(5s));
  EXPECT_EQ(d.min_rate, 0);
  EXPECT_EQ(d.transferred, 0);
  EXPECT_EQ(d.hard_deadline, At(1h));
  // These bytes belong to the override and must vanish with it: the restored count is 4000, not
  // 4777. With the start moved to At(3s), the outer rule is due at 3 + 4 + 60 = 67 s, just 3 s
  // later than before the override.
  d.transferred += 777;
  d.restore(o, At(5s));
  EXPECT_EQ(d.start, At(3s));  // moved by the 3 s spent under the override
  EXPECT_EQ(d.transferred, 4000);
  EXPECT_EQ(d.timeout, Dur(60s));
  EXPECT_EQ(d.min_rate, 1000);
}

// ---- the writer ----

class IdleWriterTest : public ::testing::Test {
 protected:
  // The clock is static and shared by the tests, so time left over from an earlier one would shift
  // each expected deadline.
  void SetUp() override { FakeClock::Reset(); }
  // The one fake serves as both the wrapped writer and the one that sets deadlines. A second Make
  // in a test replaces the idle writer but not fw, whose records go on growing; a test that needs
  // empty ones assigns a new FakeWriter first.
  IdleTimeoutWriter& Make(IdleDeadline rule, int64_t max_chunk = 0, bool clear_between_writes = false) {
    w.emplace(fw, fw, rule, max_chunk, nullptr, clear_between_writes);
    w->setClock(&FakeClock::Now);
    return *w;
  }
  // Keeps the data alive until the write has finished. The result is an error that tests false on
  // success, hence the ASSERT_FALSE around calls that should work.
  lib::Error Write(size_t n) {
    const std::string data(n, 'x');
    return testing::Run(w->Write(Bytes(data)));
  }

  FakeWriter fw;
  // Declared after fw so that it is destroyed first, as it refers to fw.
  std::optional<IdleTimeoutWriter> w;
};

// 200000 bytes make three pieces of 65536 and a rest of 3392. A piece takes 2 s, so the deadlines
// are 60 s after 0, 2, 4 and 6 s.
TEST_F(IdleWriterTest, SplitsWritesAndPushesTheDeadlineBeforeEachPiece) {
  Make(Rule(Dur(60s)));
  fw.time_per_write = 2s;
  std::string data(200000, 'd');
  // The odd byte falls in the second piece. With uniform data, two equal pieces sent in the wrong
  // order would go unnoticed.
  data[123456] = 'e';
  ASSERT_FALSE(testing::Run(w->Write(Bytes(data))));
  EXPECT_EQ(fw.writes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(fw.deadline_at_write, (std::vector<Time>{At(60s), At(62s), At(64s), At(66s)}));
  EXPECT_EQ(fw.body, data);
}

// Before the three pieces 0, 1000 and 2000 bytes have moved, which are owed 0, 1 and 2 s; adding
// the 10 s timeout gives the list. At 100 s these deadlines have long passed, but the fake only
// records them, so the write succeeds.
TEST_F(IdleWriterTest, MinRateDeadlineFollowsTheBytesNotTheClock) {
  Make(Rule(Dur(10s), 1000), 1000);
  FakeClock::Advance(100s);
  ASSERT_FALSE(Write(3000));
  EXPECT_EQ(fw.deadline_at_write, (std::vector<Time>{At(10s), At(11s), At(12s)}));
}

TEST_F(IdleWriterTest, CeilingsCapTheIdleDeadline) {
  Make(Rule(Dur(60s), 0, At(5s)));
  ASSERT_FALSE(Write(10));
  EXPECT_EQ(fw.write_deadline, At(5s));  // the hard deadline

  Make(Rule(Dur(60s)));
  ASSERT_FALSE(w->SetWriteDeadline(At(30s)));
  EXPECT_EQ(fw.write_deadline, At(30s));
  ASSERT_FALSE(Write(10));
  EXPECT_EQ(fw.deadline_at_write.back(), At(30s));  // an earlier handler deadline caps
  // The idle deadline due at 5 s is 65 s, earlier than the handler's 500 s, so the idle one is
  // installed.
  ASSERT_FALSE(w->SetWriteDeadline(At(500s)));
  FakeClock::Advance(5s);
  ASSERT_FALSE(Write(10));
  EXPECT_EQ(fw.deadline_at_write.back(), At(65s));  // a later one doesn't extend
}

// The five writes start at 0 to 0.4 s, so the deadline due moves by at most 0.4 s, too little for
// another call into the connection. The clock then stands at 0.5 s; 2 s more make the lag worth a
// call, and 2.5 + 60 gives 62.5 s.
TEST_F(IdleWriterTest, LeavesTheDeadlineAloneWhileTheMoveIsBelowTheSlack) {
  Make(Rule(Dur(60s)));
  fw.time_per_write = 100ms;
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Write(10));
  EXPECT_EQ(fw.write_deadlines, (std::vector<Time>{At(60s)}));
  FakeClock::Advance(2s);
  ASSERT_FALSE(Write(10));
  EXPECT_EQ(fw.write_deadlines, (std::vector<Time>{At(60s), At(62500ms)}));
}

TEST_F(IdleWriterTest, HTTP2DropsToTheCeilingBetweenWritesAndArmsOnceForTheFinalFlush) {
  struct Case {
    Time hard;
    bool flushed;
    std::vector<Time> want;
  };
  // Without a ceiling the write arms 60 s and then clears, and the handler's end at 1 s arms 61 s
  // for the unflushed bytes. With a hard deadline at 30 s, clearing means returning to 30 s, which
  // also caps the last one. A flush arms and clears a deadline of its own and leaves nothing for
  // the handler's end to time.
  const Case cases[] = {
      {kNone, false, {At(60s), kNone, At(61s)}},
      {At(30s), false, {At(30s), At(30s), At(30s)}},
      {kNone, true, {At(60s), kNone, At(60s), kNone}},
  };
  for (const Case& c : cases) {
    fw = FakeWriter();
    FakeClock::Reset();
    Make(Rule(Dur(60s), 0, c.hard), 0, true);
    ASSERT_FALSE(Write(10));
    if (c.flushed) {
      ASSERT_FALSE(testing::Run(w->Flush()));
    }
    FakeClock::Advance(1s);
    w->HandlerDone();
    EXPECT_EQ(fw.write_deadlines, c.want);
  }
  // fw is replaced for each case, so this counts only the flush of the last one.
  EXPECT_EQ(fw.flushes, 1);
}

TEST_F(IdleWriterTest, OverrideAndRestore) {
  Make(Rule(Dur(60s)));
  ASSERT_FALSE(Write(10));
  FakeClock::Advance(1s);
  IdleTimeoutWriter::Restore restore = w->Override(Dur(5s), 0, 1000);
  EXPECT_EQ(fw.write_deadline, At(6s));  // re-armed under the new rule at once
  ASSERT_FALSE(Write(2500));
  // Skips the 10-byte write made before the override.
  EXPECT_EQ(std::vector<size_t>(fw.writes.begin() + 1, fw.writes.end()), (std::vector<size_t>{1000, 1000, 500}));
  FakeClock::Advance(1s);
  restore();
  EXPECT_EQ(fw.write_deadline, At(62s));
  restore();  // only once
  // The three are 60 s from the first write, 6 s from the override and 62 s from the restore. The
  // second restore adds none, and neither do the pieces under the override, as the clock stood
  // still.
  EXPECT_EQ(fw.write_deadlines.size(), 3u);
  ASSERT_FALSE(Write(2500));
  EXPECT_EQ(fw.writes.back(), 2500u);  // the chunk size is back too
}

TEST_F(IdleWriterTest, WithoutDeadlineSupportWritesGoOnAndItStopsTrying) {
  fw.deadlines_supported = false;
  Make(Rule(Dur(60s)), 0, true);
  ASSERT_FALSE(Write(200000));
  ASSERT_FALSE(Write(10));
  w->HandlerDone();
  EXPECT_EQ(fw.body.size(), 200010u);
  // The first refusal is remembered, so the later pieces, the second write and the handler's end
  // don't ask again. This is checked before the handler's own call below, which does report the
  // failure.
  EXPECT_EQ(fw.write_deadline_calls, 1);
  EXPECT_TRUE(lib::Is(w->SetWriteDeadline(At(1s)), lib::http::ErrNotSupported()));  // a handler's own call fails
}

// Clearing between writes is on, yet the deadline stays after a failure. The 200000 bytes would
// need four pieces; only the first is tried.
TEST_F(IdleWriterTest, AFailedWriteStopsAndKeepsItsDeadline) {
  Make(Rule(Dur(60s)), 0, true);
  fw.write_error = lib::http::ErrIOTimeout();
  EXPECT_TRUE(lib::Is(Write(200000), lib::http::ErrIOTimeout()));
  EXPECT_EQ(fw.writes.size(), 1u);
  EXPECT_EQ(fw.write_deadline, At(60s));
}

// A reader over bytes in memory that claims to be a section of a file.
class MemorySection final : public lib::http::Reader, public lib::http::FileSection {
 public:
  // Read and Advance move the same position, so the section may be copied or taken whole. Fd is
  // -1: no real file stands behind it, and a writer used with it may only count bytes.
  explicit MemorySection(int64_t size) : remaining_(size) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    if (remaining_ == 0) co_return lib::ErrEOF();
    const size_t n = std::min<size_t>(buf.size(), size_t(remaining_));
    Advance(int64_t(n));
    co_return n;
  }
  int Fd() const override { return -1; }
  int64_t Offset() const override { return offset_; }
  int64_t Remaining() const override { return remaining_; }
  void Advance(int64_t n) override {
    offset_ += n;
    remaining_ -= n;
  }

 private:
  int64_t offset_ = 0;
  int64_t remaining_;
};

// A writer that sends file sections whole, as a sendfile writer would: step
// bytes per call, a second each; with consume off it reports them without
// taking them (a HEAD response).
class SendfileWriter final : public FakeWriter, public lib::http::ReaderFrom {
 public:
  lib::async::Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override {
    auto* file = dynamic_cast<lib::http::FileSection*>(&src);
    if (!file) co_return lib::Error("not a file section");
    // Taken before the loop, which brings Remaining down to 0, since the result is the full
    // length.
    const int64_t n = file->Remaining();
    sections.push_back(n);
    // The length is reported while Remaining stays as it was, so a caller looping until the
    // section is empty would not end.
    if (!consume) co_return n;
    while (file->Remaining() > 0) {
      // The order matters. The deadline is noted before the step, then time passes, and only then
      // does Advance report the bytes, which is when the idle writer can move the deadline. With
      // the last two swapped, the moves would be timed a second early.
      deadline_at_write.push_back(write_deadline);
      FakeClock::Advance(1s);
      file->Advance(std::min(step, file->Remaining()));
    }
    co_return n;
  }
  // Takes sections of up to now_limit bytes without waiting.
  std::optional<lib::Result<int64_t>> ReadFromNow(lib::http::Reader& src) override {
    auto* file = dynamic_cast<lib::http::FileSection*>(&src);
    // Returning nullopt leaves the section untouched, so the caller can still send it by ReadFrom.
    if (!file || file->Remaining() > now_limit) return std::nullopt;
    const int64_t n = file->Remaining();
    now_sections.push_back(n);
    file->Advance(n);
    return n;
  }
  std::vector<int64_t> sections;
  std::vector<int64_t> now_sections;
  int64_t step = 1 << 30;
  int64_t now_limit = 16384;
  bool consume = true;
};

TEST_F(IdleWriterTest, ReadFromCopiesInChunksWithADeadlineEach) {
  Make(Rule(Dur(60s)));
  fw.time_per_write = 1s;
  const std::string data(200000, 'r');
  lib::http::BodyPtr src = lib::http::BodyFromString(data);
  lib::Result<int64_t> n = testing::Run(w->ReadFrom(*src));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 200000);
  EXPECT_EQ(fw.body, data);
  // Only an upper bound is checked, so a chunk may reach the writer in smaller writes. The
  // deadline count below is what shows the four chunks.
  EXPECT_TRUE(std::all_of(fw.writes.begin(), fw.writes.end(), [](size_t s) { return s <= 65536; }));
  EXPECT_EQ(fw.write_deadlines.size(), 4u);  // 65536 × 3, then 3392
}

TEST_F(IdleWriterTest, ReadFromKeepsFileSectionsAndEndsWhenNothingIsTaken) {
  // The section goes whole; the deadline moves on when a chunk's start
  // goes by (at 65536 and 131072 bytes), as between chunks copied apart.
  SendfileWriter sw;
  sw.step = 40000;
  IdleTimeoutWriter w(sw, sw, Rule(Dur(60s)), 0, nullptr, false);
  w.setClock(&FakeClock::Now);
  MemorySection file(150000);
  lib::Result<int64_t> n = testing::Run(w.ReadFrom(file));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 150000);
  EXPECT_EQ(sw.sections, (std::vector<int64_t>{150000}));
  // The steps end at 40000, 80000, 120000 and 150000 bytes, after 1, 2, 3 and 4 s. The second
  // passes 65536 and sets 62 s, the fourth passes 131072 and sets 64 s, which no later step sees.
  EXPECT_EQ(sw.deadline_at_write, (std::vector<Time>{At(60s), At(60s), At(62s), At(62s)}));
  EXPECT_EQ(sw.write_deadline, At(64s));
  EXPECT_EQ(file.Remaining(), 0);

  // With a minimum rate, each chunk is owed its time from the bytes before it.
  SendfileWriter rated;
  rated.step = 40000;
  FakeClock::Reset();
  IdleTimeoutWriter rw(rated, rated, Rule(Dur(10s), 65536), 0, nullptr, false);
  rw.setClock(&FakeClock::Now);
  MemorySection more(150000);
  ASSERT_TRUE(testing::Run(rw.ReadFrom(more)).ok());
  // Owed time is counted to the chunk's start, not to the bytes actually sent: at 80000 bytes the
  // deadline is 1 + 10 = 11 s, not 11.2 s. At 150000 bytes it is 2 + 10 = 12 s.
  EXPECT_EQ(rated.deadline_at_write, (std::vector<Time>{At(10s), At(10s), At(11s), At(11s)}));
  EXPECT_EQ(rated.write_deadline, At(12s));

  sw.consume = false;
  MemorySection head(150000);
  n = testing::Run(w.ReadFrom(head));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(sw.sections.size(), 2u);  // one call, no endless loop
}

TEST_F(IdleWriterTest, ReadFromNowPassesOnePieceAndItsFlushIsTimed) {
  SendfileWriter sw;
  IdleTimeoutWriter w(sw, sw, Rule(Dur(60s)), 0, nullptr, false);
  w.setClock(&FakeClock::Now);
  MemorySection small(1000);
  std::optional<lib::Result<int64_t>> n = w.ReadFromNow(small);
  ASSERT_TRUE(n && n->ok());
  EXPECT_EQ(**n, 1000);
  EXPECT_EQ(sw.now_sections, (std::vector<int64_t>{1000}));
  // The bytes may leave only at the final flush, which waits under this.
  EXPECT_EQ(sw.write_deadlines, (std::vector<Time>{At(60s)}));
  // Where writes clear the deadline, the handler's end sets it instead.
  SendfileWriter h2;
  IdleTimeoutWriter cleared(h2, h2, Rule(Dur(60s)), 0, nullptr, true);
  cleared.setClock(&FakeClock::Now);
  MemorySection piece(1000);
  ASSERT_TRUE(cleared.ReadFromNow(piece));
  // No deadline is set when the bytes are taken, as no wait took place; they are only remembered
  // as unflushed, which is why HandlerDone arms one.
  EXPECT_TRUE(h2.write_deadlines.empty());
  cleared.HandlerDone();
  EXPECT_EQ(h2.write_deadlines, (std::vector<Time>{At(60s)}));

  // More than one piece, more than the writer takes at once, or no file:
  // nothing is taken, for ReadFrom to do.
  MemorySection large(150000);
  EXPECT_FALSE(w.ReadFromNow(large));
  EXPECT_EQ(large.Remaining(), 150000);
  // Now the refusal comes from the writer inside, for a section that would fit in one piece.
  sw.now_limit = 100;
  MemorySection medium(1000);
  EXPECT_FALSE(w.ReadFromNow(medium));
  EXPECT_EQ(medium.Remaining(), 1000);
  lib::http::BodyPtr text = lib::http::BodyFromString("abc");
  EXPECT_FALSE(w.ReadFromNow(*text));
  EXPECT_EQ(sw.now_sections.size(), 1u);
}

TEST_F(IdleWriterTest, WriteNowPassesOnePieceAndItsFlushIsTimed) {
  testing::NowWriter nw;
  IdleTimeoutWriter w(nw, nw, Rule(Dur(60s)), 0, nullptr, false);
  w.setClock(&FakeClock::Now);
  std::optional<lib::Error> err = w.WriteNow(Bytes("abc"));
  // Two answers in one: an empty optional means the bytes were not taken, while a held error means
  // they were tried and says how that went. Hence the second check.
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  EXPECT_EQ(nw.body, "abc");
  EXPECT_EQ(nw.write_deadlines, (std::vector<Time>{At(60s)}));
  // More than one piece, or more than the writer takes at once: nothing.
  const std::string big(70000, 'b');
  EXPECT_FALSE(w.WriteNow(std::span<const char>(big.data(), big.size())));
  nw.now_limit = 2;
  EXPECT_FALSE(w.WriteNow(Bytes("abc")));
  EXPECT_EQ(nw.body, "abc");
  // Where writes clear the deadline, the handler's end sets it instead.
  testing::NowWriter h2;
  IdleTimeoutWriter cleared(h2, h2, Rule(Dur(60s)), 0, nullptr, true);
  cleared.setClock(&FakeClock::Now);
  ASSERT_TRUE(cleared.WriteNow(Bytes("abc")));
  EXPECT_TRUE(h2.write_deadlines.empty());
  cleared.HandlerDone();
  EXPECT_EQ(h2.write_deadlines, (std::vector<Time>{At(60s)}));
}

// ---- the reader ----

// A request body that hands out its bytes in pieces, then ends (with EOF or
// the given error), noting the read deadline in force at each read.
class ScriptedBody final : public lib::http::Body {
 public:
  // Keeps a reference to the writer to look up the read deadline at each read, so the writer must
  // outlive the body.
  ScriptedBody(FakeWriter& w, std::string data, size_t per_read) : w_(w), data_(std::move(data)), per_read_(per_read) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    ++reads;
    // Noted before the clock moves, so it is the deadline the read would have waited under, and
    // time_per_read plays the part of that wait.
    deadline_at_read.push_back(w_.read_deadline);
    FakeClock::Advance(time_per_read);
    // The end comes on a read of its own after the last byte: 30 bytes in pieces of 10 take four
    // reads. With empty data the first read already ends.
    if (pos_ == data_.size()) co_return end ? end : lib::ErrEOF();
    const size_t n = std::min({buf.size(), per_read_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

  int reads = 0;
  std::vector<Time> deadline_at_read;
  std::chrono::nanoseconds time_per_read{0};
  lib::Error end;

 private:
  FakeWriter& w_;
  std::string data_;
  size_t per_read_;
  size_t pos_ = 0;
};

class IdleReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::Reset(); }
  // The test keeps the body too, to see how many reads came through to it and under which
  // deadlines.
  void Make(std::string data, size_t per_read, IdleDeadline rule, bool drain = false, bool clear = false) {
    body = std::make_shared<ScriptedBody>(fw, std::move(data), per_read);
    reader = std::make_shared<IdleTimeoutReader>(body, fw, rule, nullptr, drain, clear);
    reader->setClock(&FakeClock::Now);
  }
  lib::Result<size_t> Read() {
    // Larger than any piece the scripted bodies hand out, so per_read decides how much a read
    // returns.
    char buf[16384];
    return testing::Run(reader->Read(buf));
  }

  FakeWriter fw;
  std::shared_ptr<ScriptedBody> body;
  std::shared_ptr<IdleTimeoutReader> reader;
};

TEST_F(IdleReaderTest, PushesTheDeadlineAtEveryReadAndClearsItAtTheEnd) {
  Make(std::string(30, 'b'), 10, Rule(Dur(10s)));
  body->time_per_read = 2s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Read().ok());
  EXPECT_EQ(body->deadline_at_read, (std::vector<Time>{At(10s), At(12s), At(14s)}));
  EXPECT_TRUE(lib::Is(Read().error(), lib::ErrEOF()));
  EXPECT_EQ(fw.read_deadline, kNone);
  EXPECT_TRUE(lib::Is(Read().error(), lib::ErrEOF()));  // at once, without reading
  // Three reads with data and one that met the end; the fifth was answered from the stored error.
  EXPECT_EQ(body->reads, 4);
  reader->HandlerDone();
  EXPECT_EQ(fw.read_deadline, kNone);
}

TEST_F(IdleReaderTest, MinRateDeadlineFollowsTheBytes) {
  Make(std::string(6000, 'b'), 5000, Rule(Dur(10s), 1000));
  FakeClock::Advance(3s);
  ASSERT_TRUE(Read().ok());
  ASSERT_TRUE(Read().ok());
  // Nothing has moved before the first read, so it gets 0 + 10 s whatever the clock says. The 5000
  // bytes it returns are owed 5 s, so the second gets 15 s.
  EXPECT_EQ(body->deadline_at_read, (std::vector<Time>{At(10s), At(15s)}));
}

TEST_F(IdleReaderTest, AHandlerDeadlineCapsButNeverExtends) {
  Make(std::string(30, 'b'), 10, Rule(Dur(10s)));
  ASSERT_FALSE(reader->SetReadDeadline(At(5s)));
  EXPECT_EQ(fw.read_deadline, At(5s));
  ASSERT_TRUE(Read().ok());
  ASSERT_FALSE(reader->SetReadDeadline(At(100s)));
  EXPECT_EQ(fw.read_deadline, At(100s));  // between reads the handler's deadline stands
  FakeClock::Advance(1s);
  ASSERT_TRUE(Read().ok());
  // The second read starts at 1 s, so 11 s is due, and the handler's 100 s doesn't stretch it.
  EXPECT_EQ(body->deadline_at_read, (std::vector<Time>{At(5s), At(11s)}));
}

TEST_F(IdleReaderTest, HTTP2ReleasesToTheCeilingAfterEachRead) {
  for (Time hard : {kNone, At(30s)}) {
    fw = FakeWriter();
    Make(std::string(30, 'b'), 10, Rule(Dur(10s), 0, hard), false, true);
    ASSERT_TRUE(Read().ok());
    // After the read the deadline falls back to the hard one if there is one, otherwise to none,
    // so no idle time runs while the handler isn't reading.
    EXPECT_EQ(fw.read_deadlines, (std::vector<Time>{At(10s), hard}));
  }
}

TEST_F(IdleReaderTest, HandlerDoneArmsAFinalDeadlineForAnUnreadHTTP1Body) {
  for (bool drain : {true, false}) {
    fw = FakeWriter();
    Make(std::string(30, 'b'), 10, Rule(Dur(10s)), drain);
    FakeClock::Advance(1s);
    reader->HandlerDone();
    EXPECT_EQ(fw.read_deadlines, drain ? std::vector<Time>{At(11s)} : std::vector<Time>{}) << drain;
    // The second round must start at 0 again. It is also the round without drain, so the reader
    // left after the loop has an empty log for the check below.
    FakeClock::Reset();
  }
  // After HandlerDone reads no longer arm anything.
  ASSERT_TRUE(Read().ok());
  EXPECT_TRUE(fw.read_deadlines.empty());
}

TEST_F(IdleReaderTest, AnExpiredDeadlineStaysUnderDrain) {
  for (bool drain : {true, false}) {
    fw = FakeWriter();
    FakeClock::Reset();
    Make("", 10, Rule(Dur(10s)), drain);
    // The read is armed for 10 s but ends at 11 s, so its deadline has passed when the error comes
    // back.
    body->time_per_read = 11s;
    body->end = lib::http::ErrIOTimeout();
    EXPECT_TRUE(lib::Is(Read().error(), lib::http::ErrIOTimeout()));
    reader->HandlerDone();
    if (!drain) {
      EXPECT_EQ(fw.read_deadline, kNone);
      continue;
    }
    // Under drain neither the failed read nor HandlerDone may clear or renew the deadline; a fresh
    // one would give the stalled client more time while the server drains the body.
    EXPECT_EQ(fw.read_deadline, At(10s));
    ASSERT_FALSE(reader->SetReadDeadline(At(100s)));
    EXPECT_EQ(fw.read_deadline, At(10s));  // a later handler deadline doesn't replace it
    ASSERT_FALSE(reader->SetReadDeadline(At(5s)));
    EXPECT_EQ(fw.read_deadline, At(5s));  // an earlier one does
  }
}

TEST_F(IdleReaderTest, OverrideRearmsAndRestoreReturnsToTheOuterRule) {
  Make(std::string(30, 'b'), 10, Rule(Dur(10s)));
  ASSERT_TRUE(Read().ok());
  FakeClock::Advance(1s);
  IdleTimeoutReader::Restore restore = reader->Override(Dur(2s), 0);
  EXPECT_EQ(fw.read_deadline, At(3s));
  FakeClock::Advance(1s);
  restore();
  // Restored at 2 s under the 10 s rule. Both changes take effect at once, without waiting for the
  // next read.
  EXPECT_EQ(fw.read_deadline, At(12s));
}

TEST_F(IdleReaderTest, WithoutDeadlineSupportReadsGoOnAndItStopsTrying) {
  fw.deadlines_supported = false;
  Make(std::string(30, 'b'), 10, Rule(Dur(10s)), true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Read().ok());
  // With drain on this would arm a last deadline, but the refusal at the first read has already
  // stopped further attempts.
  reader->HandlerDone();
  EXPECT_EQ(fw.read_deadline_calls, 1);
  EXPECT_TRUE(lib::Is(ReadDeadlineWriter(fw, *reader).SetReadDeadline(At(1s)), lib::http::ErrNotSupported()));
}

TEST_F(IdleReaderTest, AHandlerReachesTheReaderThroughTheResponseController) {
  Make(std::string(30, 'b'), 10, Rule(Dur(10s)));
  ReadDeadlineWriter rdw(fw, *reader);
  // The idle writer has no SetReadDeadline, so the controller has to look through it to the writer
  // it wraps. If the call reached fw directly, the reader would not know the ceiling and would
  // push the deadline to 10 s at its first read.
  IdleTimeoutWriter iw(rdw, fw, Rule(Dur(60s)), 0, nullptr, false);
  ASSERT_FALSE(lib::http::ResponseController(iw).SetReadDeadline(At(4s)));
  ASSERT_TRUE(Read().ok());
  EXPECT_EQ(body->deadline_at_read, (std::vector<Time>{At(4s)}));
}

// ---- on a real connection ----

// Reads the body through an idle reader (1 s) and answers with what came.
class IdleBodyHandler final : public lib::http::Handler {
 public:
  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    auto reader = std::make_shared<IdleTimeoutReader>(r.body, w, IdleDeadline{lib::async::Clock::now(), Dur(1s)},
                                                      nullptr, true, false);
    std::string got;
    lib::Error err = co_await lib::http::ReadAll(*reader, got);
    // Called once reading is over, whether it ended well or failed, and before the answer is
    // written.
    reader->HandlerDone();
    const std::string answer = err ? "error: " + err.message() : "read " + std::to_string(got.size());
    co_await w.WriteString(answer);
  }
};

TEST(IdleTimeoutReaderOnHTTP1, ASteadyClientOutlastsTheTimeoutAndAStalledOneFails) {
  lib::http::ServerOptions opts;
  opts.handler = std::make_shared<IdleBodyHandler>();
  lib::http::testing::TestServer server(std::move(opts));
  {
    lib::http::testing::RawClient c(server.Port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
    for (int i = 0; i < 6; ++i) {  // 1.5 s in all, never more than 0.25 s idle
      std::this_thread::sleep_for(250ms);
      ASSERT_TRUE(c.Send("a"));
    }
    std::optional<lib::http::testing::RawResponse> resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "read 6");
  }
  {
    // Two of the six promised bytes arrive and then nothing, so the read waits out its 1 s. The
    // handler can still answer, since only the read deadline has expired.
    lib::http::testing::RawClient c(server.Port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nab"));
    std::optional<lib::http::testing::RawResponse> resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "error: i/o timeout");
  }
}

// Writes far more than the socket holds through an idle writer (1 s).
class BigResponseHandler final : public lib::http::Handler {
 public:
  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request&) override {
    IdleTimeoutWriter iw(w, w, IdleDeadline{lib::async::Clock::now(), Dur(1s)}, 0, nullptr, false);
    // 64 MiB, or 1024 pieces of the default size. The client doesn't read, so once the buffers
    // between are full a piece has to wait, and its deadline runs out.
    const std::string data(64 << 20, 'w');
    lib::Error err = co_await iw.Write(std::span<const char>(data.data(), data.size()));
    result.set_value(err ? err.message() : "ok");
  }
  // Carries the outcome from the handler to the test. It can be set only once, so this handler
  // serves a single request.
  std::promise<std::string> result;
};

TEST(IdleTimeoutWriterOnHTTP1, AClientThatStopsReadingFails) {
  auto handler = std::make_shared<BigResponseHandler>();
  std::future<std::string> result = handler->result.get_future();
  lib::http::ServerOptions opts;
  opts.handler = handler;
  lib::http::testing::TestServer server(std::move(opts));
  lib::http::testing::RawClient c(server.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Bounds the wait, so that a write which never ends fails the test here instead of blocking in
  // get().
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), "i/o timeout");
}

// ---- IsIncremental ----

TEST(IsIncremental, Values) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  // Only a single Boolean true counts: "1" is an integer, and two field lines don't form a single
  // item. Parameters don't change the answer but must parse, so an uppercase key, an unclosed
  // string or a percent-encoded text that stops inside a UTF-8 character (%c3 without its second
  // byte) makes the whole field false.
  const Case cases[] = {
      {{}, false},
      {{"?1"}, true},
      {{"?0"}, false},
      {{"1"}, false},
      {{"?1;a=1"}, true},
      {{"?1;a"}, true},
      {{"?1;a=%\"caf%c3%a9\""}, true},
      {{"?1;a=%\"bad%c3\""}, false},
      {{"?1;A=1"}, false},
      {{"?1;a=\"open"}, false},
      {{"?1", "?1"}, false},
      {{"?1 x"}, false},
      {{"?2"}, false},
  };
  for (const Case& c : cases) {
    lib::http::Header h;
    for (const std::string& v : c.values) h.Add("incremental", v);
    // Names the failing case; the bar after each value tells two field lines from one.
    std::string shown;
    for (const std::string& v : c.values) shown += v + "|";
    EXPECT_EQ(IsIncremental(h), c.want) << shown;
  }
}

}  // namespace
}  // namespace ferni::fernihttp
