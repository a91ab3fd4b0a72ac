/*
 * Puts idle timeouts, with an optional minimum transfer rate, on reading a body and writing a
 * response. IdleDeadline works out when the next step must be done; the reader and the writer
 * install that time on the connection, count the bytes moved, and then leave, release or clear it.
 * A deadline set by the handler and the hard deadline act as ceilings on the idle one. The reader
 * guards its state with a mutex, while the writer has none, so its calls must not overlap.
 * HandlerDone settles what stays installed after the handler, and Override changes the limits
 * until its Restore is called.
 */
#include "modules/fernihttp/idle_timeouts.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/http/errors.h"
#include "lib/net/conn.h"
#include "lib/sfv/item.h"
#include "modules/fernihttp/counting_reader.h"

namespace ferni::fernihttp {

using lib::async::Task;

// addSaturating adds plain nanosecond counts to the clock's own count, which is right only while
// the two units are the same.
static_assert(std::is_same_v<IdleTime::duration, std::chrono::nanoseconds>);

namespace {

// The clock's zero point stands for "no deadline", so it must be tested for before deadlines are
// compared: as a time it would be earlier than the real ones.
constexpr IdleTime kNone{};

// Adds nanoseconds to a time and stops at the ends of the range. A sum overflows only when both
// parts have the same sign, so the sign of ns tells which end was passed.
IdleTime addSaturating(IdleTime t, int64_t ns) {
  int64_t out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), ns, &out))
    return ns > 0 ? IdleTime::max() : IdleTime::min();
  return IdleTime(IdleTime::duration(out));
}

// The earlier of two deadlines where none doesn't count.
IdleTime earliest(IdleTime a, IdleTime b) {
  // Without these two tests std::min would pick kNone and lose the real deadline.
  if (a == kNone) return b;
  if (b == kNone) return a;
  return std::min(a, b);
}

// Whether an installed deadline is close enough below the one due that
// moving it isn't worth it. Never when it lies later: a ceiling must hold.
bool closeEnough(IdleTime installed, IdleTime due, IdleTime::duration slack) {
  // With a slack of 0.9 s, a deadline installed for 60.0 s stays when 60.5 s is due, but moves
  // when 61 s is due. A slack of zero moves it whenever the two differ, and also when they are
  // equal.
  return installed != kNone && installed <= due && due - installed < slack;
}

// The logger may be null, in which case the message is dropped.
void logDebug(const lib::log::Logger* logger, const char* msg, const lib::Error& err) {
  if (logger) logger->Debug(msg, lib::log::Err(err));
}

}  // namespace

// ---- IdleDeadline ----

IdleTime IdleDeadline::next(IdleTime now) const {
  // Without a minimum rate the deadline is the timeout counted from now. With one it doesn't
  // depend on now: 1,000,000 bytes at 100,000 bytes per second earn 10 s, so with a timeout of 30
  // s the deadline is start plus 40 s, and a peer that falls behind the rate runs into it.
  IdleTime t;
  if (min_rate <= 0) {
    t = addSaturating(now, timeout.Nanoseconds());
  } else {
    // Bytes times 10^9 outgrow 64 bits after about 9.2 GB: widen, then
    // saturate (a transfer that large is owed time beyond any real deadline).
    __extension__ using Wide = __int128;
    const Wide owed = Wide(transferred) * 1'000'000'000 / min_rate;
    const int64_t owed_ns = owed > Wide(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                            : owed < Wide(std::numeric_limits<int64_t>::min())
                                ? std::numeric_limits<int64_t>::min()
                                : int64_t(owed);
    t = addSaturating(addSaturating(start, owed_ns), timeout.Nanoseconds());
  }
  // The hard deadline caps both kinds of result.
  if (hard_deadline != kNone && t > hard_deadline) return hard_deadline;
  return t;
}

// Saves the whole state with the time, then starts afresh, so that a new rate is measured only
// over bytes moved from now on. The hard deadline is left as it is.
IdleOverride IdleDeadline::override(lib::Duration new_timeout, int64_t new_min_rate, IdleTime now) {
  IdleOverride o{*this, now};
  start = now;
  timeout = new_timeout;
  min_rate = new_min_rate;
  transferred = 0;
  return o;
}

// Puts back the whole saved state, the byte count included, so nested overrides must be undone
// innermost first.
void IdleDeadline::restore(const IdleOverride& o, IdleTime now) {
  *this = o.prev;
  // Time spent under the override isn't charged to the old rate. With start at 0 s, an override at
  // 10 s and its end at 25 s, start becomes 15 s, and 10 s have passed as before.
  start += now - o.at;
}

// How far an installed deadline may lag behind the one due. A timeout of 10 s gives about 156 ms,
// 60 s gives 0.94 s, and from 64 s on it is 1 s; a negative timeout counts as zero.
IdleTime::duration IdleDeadline::slack() const {
  // 1/64 of the timeout, at most a second: a minute-long timeout is kept to
  // within a second without a call per write.
  return std::min<IdleTime::duration>(std::chrono::seconds(1),
                                      std::max<IdleTime::duration>(timeout.ToChrono() / 64, {}));
}

// ---- IdleTimeoutReader ----

IdleTimeoutReader::IdleTimeoutReader(lib::http::BodyPtr body, lib::http::ResponseWriter& ctrl, IdleDeadline deadline,
                                     const lib::log::Logger* logger, bool drain_deadline, bool clear_between_reads)
    : body_(std::move(body)),
      setter_(lib::http::FindCapability<lib::http::ReadDeadlineSetter>(ctrl)),
      logger_(logger),
      drain_deadline_(drain_deadline),
      clear_between_reads_(clear_between_reads),
      deadline_(deadline) {}

// Changes no state itself, so that each caller decides what a failure means.
lib::Error IdleTimeoutReader::install(IdleTime t) {
  if (!setter_) return lib::http::ErrNotSupported();
  return setter_->SetReadDeadline(t);
}

// The latest time a deadline may have, or kNone when neither limit is set.
IdleTime IdleTimeoutReader::ceilingLocked() const { return earliest(handler_deadline_, deadline_.hard_deadline); }

// A failure marks deadlines as unsupported, and reads then go on without an idle timeout instead
// of failing. installed_ changes only on success, so it tells what the connection really has.
bool IdleTimeoutReader::setReadDeadlineLocked(IdleTime t, const char* msg) {
  if (lib::Error err = install(t)) {
    unsupported_ = true;
    logDebug(logger_, msg, err);
    return false;
  }
  installed_ = t;
  return true;
}

// next already applies the hard deadline, so only the handler's is left to apply here. The
// shortcut holds for an armed idle deadline only; a ceiling has to be replaced, however close it
// is, for armed_ to become kIdle.
void IdleTimeoutReader::setDeadlineLocked(const char* msg, IdleTime now) {
  IdleTime t = deadline_.next(now);
  if (handler_deadline_ != kNone && t > handler_deadline_) t = handler_deadline_;
  if (armed_ == Armed::kIdle && closeEnough(installed_, t, deadline_.slack())) return;
  if (setReadDeadlineLocked(t, msg)) armed_ = Armed::kIdle;
}

// After a read has timed out, the expired deadline is left on the connection if drain_deadline_ is
// set, so that further reads from it don't start waiting again.
bool IdleTimeoutReader::keepExpiredLocked(IdleTime now) const {
  return drain_deadline_ && installed_ != kNone && now >= installed_ && terminal_err_ &&
         lib::Is(terminal_err_, lib::http::ErrIOTimeout());
}

// Swaps the idle deadline for the ceiling, or for none, so that a handler busy between two reads
// doesn't have the idle time run out on it.
void IdleTimeoutReader::releaseDeadlineLocked() {
  if (armed_ != Armed::kIdle || unsupported_) return;
  const IdleTime c = ceilingLocked();
  if (c != kNone && now_() >= c) return;  // the idle deadline stays
  if (setReadDeadlineLocked(c, "could not release read deadline")) armed_ = c != kNone ? Armed::kCeiling : Armed::kNone;
}

// Removes the ceiling as well as an idle deadline, unless an expired one has to stay.
void IdleTimeoutReader::clearDeadlineLocked() {
  if (armed_ == Armed::kNone || keepExpiredLocked(now_())) return;
  if (setReadDeadlineLocked(kNone, "could not clear read deadline")) armed_ = Armed::kNone;
}

// A pipe_wr of -1 selects the buffer; zero or more makes the shared functions splice up to max
// bytes into that pipe instead.
Task<lib::Result<size_t>> IdleTimeoutReader::Read(std::span<char> buf) { return read(buf, -1, 0); }

std::optional<lib::Result<size_t>> IdleTimeoutReader::ReadNow(std::span<char> buf) { return readNow(buf, -1, 0); }

// False after an error, so that the caller turns to Read and gets the stored error, and false
// while another read is running.
bool IdleTimeoutReader::CanSplice() const {
  std::lock_guard lock(mu_);
  return !terminal_err_ && !reading_ && body_->CanSplice();
}

Task<lib::Result<size_t>> IdleTimeoutReader::read(std::span<char> buf, int pipe_wr, size_t max) {
  std::unique_lock lock(mu_);
  // The first error is final: later calls get it again without touching the body.
  if (terminal_err_) co_return terminal_err_;
  if (!finished_ && !unsupported_) setDeadlineLocked("could not set read deadline", now_());
  reading_ = true;
  // Released before the wait, because SetReadDeadline, Override and HandlerDone take the same lock
  // and may be called while the body waits for data.
  lock.unlock();
  std::optional<lib::Result<size_t>> n;
  try {
    if (pipe_wr >= 0) {
      n.emplace(co_await body_->SpliceTo(pipe_wr, max));
    } else {
      n.emplace(co_await body_->Read(buf));
    }
  } catch (...) {
    // reading_ must be reset on an exception too, or readNow and CanSplice would go on refusing as
    // if a read were still running.
    lock.lock();
    reading_ = false;
    throw;
  }
  lock.lock();
  reading_ = false;
  readEndedLocked(*n);
  co_return std::move(*n);
}

// Reads what can be had without waiting, and therefore arms no deadline. An empty result means
// that the caller must use the waiting read; a read already in progress gives that answer too.
std::optional<lib::Result<size_t>> IdleTimeoutReader::readNow(std::span<char> buf, int pipe_wr, size_t max) {
  std::lock_guard lock(mu_);
  if (terminal_err_) return terminal_err_;
  if (reading_) return std::nullopt;
  std::optional<lib::Result<size_t>> n = pipe_wr >= 0 ? body_->SpliceNow(pipe_wr, max) : body_->ReadNow(buf);
  if (n) readEndedLocked(*n);
  return n;
}

void IdleTimeoutReader::readEndedLocked(const lib::Result<size_t>& n) {
  // A splice refused moved nothing: Read follows.
  if (!n.ok() && lib::Is(n.error(), lib::net::ErrSpliceUnsupported())) return;
  // Bytes are counted even after HandlerDone, but the deadline is then no longer released or
  // cleared.
  if (n.ok()) {
    deadline_.transferred += int64_t(*n);
    if (clear_between_reads_ && !finished_) releaseDeadlineLocked();
  } else {
    terminal_err_ = n.error();
    if (!finished_) clearDeadlineLocked();
  }
}

lib::Error IdleTimeoutReader::SetReadDeadline(IdleTime t) {
  std::lock_guard lock(mu_);
  const IdleTime prev = handler_deadline_;
  // Set before ceilingLocked, which reads it, and put back below if the connection refuses the
  // deadline.
  handler_deadline_ = t;
  const IdleTime c = ceilingLocked();
  // An idle deadline a running read depends on, or an expired one that must
  // stay, isn't pushed later by the handler.
  const bool expired = (reading_ && armed_ == Armed::kIdle) || keepExpiredLocked(now_());
  IdleTime target = c;
  // With an idle deadline at 30 s under a running read, a handler asking for 60 s or for none
  // leaves 30 s in place, while asking for 10 s brings it forward.
  if (expired && (c == kNone || installed_ < c)) target = installed_;
  if (lib::Error err = install(target)) {
    handler_deadline_ = prev;
    return err;
  }
  installed_ = target;
  // In the protected case armed_ keeps its state, so that the end of the read still releases or
  // clears the idle deadline.
  if (!expired) armed_ = target != kNone ? Armed::kCeiling : Armed::kNone;
  return {};
}

// After an error the deadline is cleared, unless it has to stay expired. Otherwise, with
// drain_deadline_, what is left of the body gets a fresh idle deadline if none is armed; without
// it, a leftover ceiling is removed. Calls after the first do nothing.
void IdleTimeoutReader::HandlerDone() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (terminal_err_) {
    clearDeadlineLocked();
  } else if (drain_deadline_ && armed_ != Armed::kIdle && !unsupported_) {
    setDeadlineLocked("could not set final read deadline", now_());
  } else if (armed_ == Armed::kCeiling) {
    clearDeadlineLocked();
  }
  finished_ = true;
}

IdleTimeoutReader::Restore IdleTimeoutReader::Override(lib::Duration timeout, int64_t min_rate) {
  std::lock_guard lock(mu_);
  const IdleTime now = now_();
  IdleOverride o = deadline_.override(timeout, min_rate, now);
  // A read that is waiting now would otherwise keep the old deadline to its end. With no idle
  // deadline armed, the next read picks up the new limits by itself.
  if (armed_ == Armed::kIdle && !finished_ && !unsupported_ && !terminal_err_)
    setDeadlineLocked("could not set read deadline", now);
  return Restore(this, o);
}

void IdleTimeoutReader::restore(const IdleOverride& o) {
  std::lock_guard lock(mu_);
  const IdleTime now = now_();
  deadline_.restore(o, now);
  if (armed_ == Armed::kIdle && !finished_ && !unsupported_ && !terminal_err_)
    setDeadlineLocked("could not set read deadline", now);
}

void IdleTimeoutReader::Restore::operator()() {
  if (!r_) return;
  // The pointer is cleared first, so a second call does nothing. It is a plain pointer: the reader
  // must still exist when this runs.
  std::exchange(r_, nullptr)->restore(o_);
}

// ---- IdleTimeoutWriter ----

IdleTimeoutWriter::IdleTimeoutWriter(lib::http::ResponseWriter& w, lib::http::ResponseWriter& ctrl,
                                     IdleDeadline deadline, int64_t max_chunk, const lib::log::Logger* logger,
                                     bool clear_between_writes)
    : ResponseWriterWrapper(w),
      setter_(lib::http::FindCapability<lib::http::WriteDeadlineSetter>(ctrl)),
      deadline_(deadline),
      max_chunk_(max_chunk),
      logger_(logger),
      clear_between_writes_(clear_between_writes) {}

IdleTime IdleTimeoutWriter::ceiling() const { return earliest(handler_deadline_, deadline_.hard_deadline); }

// As in the reader, a failure is logged and remembered, and writing goes on without deadlines.
bool IdleTimeoutWriter::setWriteDeadline(IdleTime t, const char* msg) {
  lib::Error err = setter_ ? setter_->SetWriteDeadline(t) : lib::http::ErrNotSupported();
  if (err) {
    unsupported_ = true;
    logDebug(logger_, msg, err);
    return false;
  }
  installed_ = t;
  return true;
}

void IdleTimeoutWriter::resetDeadline(IdleTime now) {
  if (unsupported_) return;
  IdleTime t = deadline_.next(now);
  if (handler_deadline_ != kNone && t > handler_deadline_) t = handler_deadline_;
  // With a timeout of 60 s and a write every 100 ms, the slack of 0.94 s lets nine writes pass and
  // moves the deadline on the tenth.
  if (deadline_set_ && closeEnough(installed_, t, deadline_.slack())) return;
  if (setWriteDeadline(t, "could not set write deadline")) deadline_set_ = true;
}

// Does nothing unless deadlines are cleared between writes. It then goes back to the ceiling, not
// simply to none, so the handler's limit keeps working.
void IdleTimeoutWriter::clearDeadline() {
  if (!clear_between_writes_ || !deadline_set_ || unsupported_) return;
  const IdleTime c = ceiling();
  if (c != kNone && now_() >= c) return;  // the idle deadline stays
  if (setWriteDeadline(c, "could not clear write deadline")) deadline_set_ = false;
}

// Not a coroutine on the common path: a write that fits one piece, with
// nothing to clear after it, goes straight to the wrapped writer. Our
// writers take all bytes or fail, so every piece makes progress.
Task<lib::Error> IdleTimeoutWriter::Write(std::span<const char> data) {
  const size_t chunk = chunkSize();
  if (data.empty()) {
    clearDeadline();
    return w_->Write(data);
  }
  // Clearing after the write needs code that runs once the write is done, so even a small one goes
  // through the coroutine in that mode.
  if (data.size() > chunk || clear_between_writes_) return writeChunks(data, chunk);
  resetDeadline(now_());
  // Counted before the outcome is known, because the inner task is returned as it is and nothing
  // here runs after it.
  deadline_.transferred += int64_t(data.size());
  unflushed_ = true;
  return w_->Write(data);
}

std::optional<lib::Error> IdleTimeoutWriter::WriteNow(std::span<const char> data) {
  // No answer sends the caller to Write, which handles empty data and splits what is larger than a
  // piece.
  if (data.empty() || data.size() > chunkSize()) return std::nullopt;
  std::optional<lib::Error> err = passWriteNow(data);
  // Neither a refusal nor an error counts bytes or moves the deadline.
  if (!err || *err) return err;
  tookWithoutWaiting(int64_t(data.size()));
  return err;
}

void IdleTimeoutWriter::tookWithoutWaiting(int64_t n) {
  // The bytes may wait in the writer for the final flush: as after a small
  // Write, that flush goes under the deadline (or, where writes clear it,
  // under the one the handler's end sets).
  if (!clear_between_writes_) resetDeadline(now_());
  deadline_.transferred += n;
  if (n > 0) unflushed_ = true;
}

// Sends 2,500 bytes with a chunk of 1,000 as 1,000, 1,000 and 500, with a deadline worked out for
// each, so a slow client needs to take only one piece in time. The data must stay valid until the
// task ends.
Task<lib::Error> IdleTimeoutWriter::writeChunks(std::span<const char> data, size_t chunk) {
  while (!data.empty()) {
    const size_t n = std::min(chunk, data.size());
    resetDeadline(now_());
    if (lib::Error err = co_await w_->Write(data.first(n))) co_return err;  // the deadline stays
    deadline_.transferred += int64_t(n);
    unflushed_ = true;
    data = data.subspan(n);
  }
  clearDeadline();
  co_return lib::Error{};
}

std::optional<lib::Result<int64_t>> IdleTimeoutWriter::ReadFromNow(lib::http::Reader& src) {
  const auto* file = lib::CachedCast<lib::http::FileSection>(&src);
  // Only a file whose rest fits one piece is tried here; others need ReadFrom, which moves the
  // deadline along the way.
  if (file == nullptr || file->Remaining() > int64_t(chunkSize())) return std::nullopt;
  CountingReader piece(src, -1);
  std::optional<lib::Result<int64_t>> n = passReadFromNow(piece.reader());
  if (!n) return std::nullopt;
  // Counted before the result is checked, since a failed copy may have taken some bytes.
  tookWithoutWaiting(piece.count());
  if (!n->ok()) return n;
  return std::max(**n, piece.count());
}

// Moves the deadline on as a copy passes the start of each piece, just as
// the copy would in pieces, and counts the bytes before each piece for the
// minimum rate.
class IdleTimeoutWriter::ChunkMarks final : public CountingReader::Observer {
 public:
  // The first piece starts now.
  ChunkMarks(IdleTimeoutWriter& w, int64_t chunk)
      : w_(w), chunk_(chunk), base_(w.deadline_.transferred), next_(chunk) {
    w_.resetDeadline(w_.now_());
  }
  // With pieces of 1,000, a count of 400 only marks unflushed bytes. A count of 1,700 gives a
  // piece start of 1,000 and the next mark at 2,000, so a jump over several marks resets the
  // deadline once.
  void Passed(int64_t count) override {
    if (count > 0) w_.unflushed_ = true;
    if (count < next_) return;
    const int64_t piece_start = count - count % chunk_;
    w_.deadline_.transferred = base_ + piece_start;
    w_.resetDeadline(w_.now_());
    next_ = piece_start + chunk_;
  }
  // Passed leaves the total at the start of the last piece; this adds the rest.
  void Finish(int64_t count) { w_.deadline_.transferred = base_ + count; }

 private:
  IdleTimeoutWriter& w_;
  const int64_t chunk_;
  // The bytes counted before this copy, to which its own count is added.
  const int64_t base_;
  int64_t next_;
};

// A file goes whole to the writer inside, which then sends as much per
// system call as the socket takes instead of a piece at a time.
Task<lib::Result<int64_t>> IdleTimeoutWriter::readFileFrom(lib::http::Reader& src, int64_t chunk) {
  // marks is declared first because the reader below holds a pointer to it and must be destroyed
  // before it.
  ChunkMarks marks(*this, chunk);
  CountingReader all(src, -1, &marks);
  lib::Result<int64_t> n = co_await ResponseWriterWrapper::ReadFrom(all.reader());
  marks.Finish(all.count());
  clearDeadline();
  if (!n.ok()) co_return n.error();
  co_return std::max(*n, all.count());
}

Task<lib::Result<int64_t>> IdleTimeoutWriter::ReadFrom(lib::http::Reader& src) {
  const int64_t chunk = int64_t(chunkSize());
  if (lib::CachedCast<lib::http::FileSection>(&src) != nullptr) co_return co_await readFileFrom(src, chunk);
  int64_t total = 0;
  for (;;) {
    resetDeadline(now_());
    CountingReader piece(src, chunk);
    lib::Result<int64_t> n = co_await ResponseWriterWrapper::ReadFrom(piece.reader());
    deadline_.transferred += piece.count();
    if (piece.count() > 0) unflushed_ = true;
    if (!n.ok()) {
      clearDeadline();
      co_return n.error();
    }
    // A writer that reports bytes it never read (a HEAD response) ends the
    // copy too: only bytes taken from src make progress.
    total += std::max(*n, piece.count());
    // A short piece means the source has ended. 2,500 bytes stop at the third piece, with 500;
    // 2,000 bytes need a third round that finds nothing.
    if (piece.count() < chunk) break;
  }
  clearDeadline();
  co_return total;
}

Task<lib::Error> IdleTimeoutWriter::Flush() {
  // A failed flush leaves this deadline installed and unflushed_ as it was.
  resetDeadline(now_());
  // Starts inside this writer so that its own Flush isn't found again.
  if (lib::Error err = co_await lib::http::ResponseController(*w_).Flush()) co_return err;
  unflushed_ = false;
  clearDeadline();
  co_return lib::Error{};
}

lib::Error IdleTimeoutWriter::SetWriteDeadline(IdleTime t) {
  if (!setter_) return lib::http::ErrNotSupported();
  if (lib::Error err = setter_->SetWriteDeadline(t)) return err;
  handler_deadline_ = t;
  // resetDeadline compares against this value. A handler that clears the deadline leaves kNone
  // here, which is never close enough, so the next write installs the idle deadline again.
  installed_ = t;
  return {};
}

void IdleTimeoutWriter::HandlerDone() {
  // When deadlines are cleared between writes, bytes still waiting for the final flush would have
  // no idle deadline, so one is set now. In the other mode the last write's deadline is still
  // there.
  if (clear_between_writes_ && unflushed_ && !deadline_set_) resetDeadline(now_());
}

IdleTimeoutWriter::Restore IdleTimeoutWriter::Override(lib::Duration timeout, int64_t min_rate, int64_t max_chunk) {
  const IdleTime now = now_();
  IdleOverride o = deadline_.override(timeout, min_rate, now);
  const int64_t prev_chunk = max_chunk_;
  // Zero or less keeps the present size. A write already being split goes on with the size it
  // started with.
  if (max_chunk > 0) max_chunk_ = max_chunk;
  if (deadline_set_) resetDeadline(now);
  return Restore(this, o, prev_chunk);
}

void IdleTimeoutWriter::restore(const IdleOverride& o, int64_t max_chunk) {
  const IdleTime now = now_();
  deadline_.restore(o, now);
  max_chunk_ = max_chunk;
  // Brings an armed deadline into line with the old limits; otherwise the next write does so.
  if (deadline_set_) resetDeadline(now);
}

void IdleTimeoutWriter::Restore::operator()() {
  if (!w_) return;
  // Works once, like the reader's, and puts back the piece size along with the limits.
  std::exchange(w_, nullptr)->restore(o_, max_chunk_);
}

// ---- IsIncremental ----

bool IsIncremental(const lib::http::Header& h) {
  // Several fields are joined with commas as one value, so "?1" sent twice becomes "?1, ?1", which
  // is no single boolean and gives false.
  std::string joined;
  size_t values = 0;
  for (const lib::http::Header::Field& f : h.Fields()) {
    if (f.placeholder || f.name != "Incremental") continue;
    if (values++ > 0) joined += ", ";
    joined += f.value;
  }
  if (values == 0) return false;
  // The usual form is answered without the parser, which handles the rest; what it can't read as a
  // boolean counts as false.
  if (values == 1 && joined == "?1") return true;
  return lib::sfv::BooleanItem(joined).value_or(false);
}

}  // namespace ferni::fernihttp
