// Idle deadlines: while a request body is read or a response written, the
// connection's read or write deadline is pushed forward each time data
// moves, so a stalled client fails while a steady one may take as long as its
// absolute timeout allows. A handler's own deadline is a ceiling the idle
// rule never passes; a handler with timeouts of its own may override the rule
// while it runs and restore it afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/http/header.h"
#include "lib/http/response_writer.h"
#include "lib/log/logger.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp {

// A point on the monotonic clock; IdleTime{} means none.
using IdleTime = lib::async::Clock::time_point;
using IdleNowFunc = IdleTime (*)();

struct IdleOverride;

// The idle rule of one direction.
struct IdleDeadline {
  IdleTime start;          // when counting began
  lib::Duration timeout;   // idle timeout
  int64_t min_rate = 0;    // bytes per second since start; <= 0: none
  IdleTime hard_deadline;  // absolute end of the direction; {}: none
  int64_t transferred = 0;  // bytes moved since start

  // The deadline due now: now + timeout, or with a rate, the moment by which
  // the bytes moved should have moved plus one timeout; never past the hard
  // deadline. Saturates instead of overflowing.
  IdleTime next(IdleTime now) const;
  // Starts a new rule now; the hard deadline stays.
  IdleOverride override(lib::Duration timeout, int64_t min_rate, IdleTime now);
  // Returns to the rule before o; time and bytes under the override count
  // neither for nor against it.
  void restore(const IdleOverride& o, IdleTime now);
  // How far an installed idle deadline may lag the one due before moving it
  // is worth a call into the connection.
  IdleTime::duration slack() const;
};

struct IdleOverride {
  IdleDeadline prev;
  IdleTime at;
};

// The request body, with the connection's read deadline pushed forward at
// each read. Reads, deadlines, overrides and HandlerDone may come from
// different threads.
class IdleTimeoutReader final : public lib::http::Body {
 public:
  // ctrl: the writer the request arrived with, which sets read deadlines on
  // the connection. logger may be null.
  IdleTimeoutReader(lib::http::BodyPtr body, lib::http::ResponseWriter& ctrl, IdleDeadline deadline,
                    const lib::log::Logger* logger, bool drain_deadline, bool clear_between_reads);

  // After the first failed read (end of input included) every read returns
  // that error at once.
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override;
  // Waits for nothing, so it sets no deadline; the bytes count all the same.
  std::optional<lib::Result<size_t>> ReadNow(std::span<char> buf) override;
  lib::Error Close() override { return body_->Close(); }
  bool CanSplice() const override;
  lib::async::Task<lib::Result<size_t>> SpliceTo(int pipe_wr, size_t max) override { return read({}, pipe_wr, max); }
  std::optional<lib::Result<size_t>> SpliceNow(int pipe_wr, size_t max) override { return readNow({}, pipe_wr, max); }
  // A handler's read deadline ({} clears it): a ceiling for the idle rule.
  lib::Error SetReadDeadline(IdleTime t);

  // Puts back the rule an Override replaced (once).
  class Restore {
   public:
    void operator()();

   private:
    friend class IdleTimeoutReader;
    Restore(IdleTimeoutReader* r, IdleOverride o) : r_(r), o_(o) {}
    IdleTimeoutReader* r_;
    IdleOverride o_;
  };
  [[nodiscard]] Restore Override(lib::Duration timeout, int64_t min_rate);

  // The handler chain has returned: clears what a finished body left, or arms
  // one last idle deadline for the server to drain an unread HTTP/1 body.
  void HandlerDone();

  void setClock(IdleNowFunc now) { now_ = now; }

 private:
  enum class Armed : uint8_t { kNone, kIdle, kCeiling };

  // Read and ReadNow into buf, or (pipe_wr >= 0) SpliceTo and SpliceNow.
  lib::async::Task<lib::Result<size_t>> read(std::span<char> buf, int pipe_wr, size_t max);
  std::optional<lib::Result<size_t>> readNow(std::span<char> buf, int pipe_wr, size_t max);

  IdleTime ceilingLocked() const;
  void setDeadlineLocked(const char* msg, IdleTime now);
  bool setReadDeadlineLocked(IdleTime t, const char* msg);
  bool keepExpiredLocked(IdleTime now) const;
  void releaseDeadlineLocked();
  void clearDeadlineLocked();
  lib::Error install(IdleTime t);
  void restore(const IdleOverride& o);
  // What a read's result leaves behind.
  void readEndedLocked(const lib::Result<size_t>& n);

  lib::http::BodyPtr body_;
  lib::http::ReadDeadlineSetter* setter_;
  const lib::log::Logger* logger_;
  bool drain_deadline_;
  bool clear_between_reads_;
  IdleNowFunc now_ = &lib::async::CoarseNow;

  mutable std::mutex mu_;  // guards everything below
  IdleDeadline deadline_;
  bool unsupported_ = false;
  Armed armed_ = Armed::kNone;
  IdleTime installed_;
  bool reading_ = false;
  bool finished_ = false;
  lib::Error terminal_err_;
  IdleTime handler_deadline_;
};

// Offers the wrapped writer's operations plus SetReadDeadline, so a handler's
// read deadline set through the response controller reaches the reader.
class ReadDeadlineWriter final : public ResponseWriterWrapper, public lib::http::ReadDeadlineSetter {
 public:
  ReadDeadlineWriter(lib::http::ResponseWriter& w, IdleTimeoutReader& reader)
      : ResponseWriterWrapper(w), reader_(reader) {}
  lib::Error SetReadDeadline(IdleTime t) override { return reader_.SetReadDeadline(t); }
  std::optional<lib::Result<int64_t>> ReadFromNow(lib::http::Reader& src) override { return passReadFromNow(src); }
  std::optional<lib::Error> WriteNow(std::span<const char> data) override { return passWriteNow(data); }
  std::optional<lib::Error> WriteHeaderNow(int status_code) override { return passWriteHeaderNow(status_code); }

 private:
  IdleTimeoutReader& reader_;
};

// The response writer, with the connection's write deadline pushed forward
// before each piece of at most max_chunk bytes. (A file section goes to the
// writer inside whole, and the deadline moves as its pieces' starts go by.)
// Used only by the task that runs the handler chain; cheap enough to wrap
// every response.
class IdleTimeoutWriter final : public ResponseWriterWrapper,
                                public lib::http::WriteDeadlineSetter,
                                public lib::http::Flusher {
 public:
  static constexpr int64_t kDefaultMaxChunk = 65536;

  // ctrl: the writer the request arrived with, which sets write deadlines on
  // the connection. max_chunk <= 0 means kDefaultMaxChunk. logger may be null.
  IdleTimeoutWriter(lib::http::ResponseWriter& w, lib::http::ResponseWriter& ctrl, IdleDeadline deadline,
                    int64_t max_chunk, const lib::log::Logger* logger, bool clear_between_writes);

  lib::async::Task<lib::Error> Write(std::span<const char> data) override;
  lib::async::Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override;
  // A file section of one piece, when the writer inside takes it without
  // waiting.
  std::optional<lib::Result<int64_t>> ReadFromNow(lib::http::Reader& src) override;
  // One piece, when the writer inside takes it without waiting.
  std::optional<lib::Error> WriteNow(std::span<const char> data) override;
  // A status moves no bytes: nothing to push a deadline for.
  std::optional<lib::Error> WriteHeaderNow(int status_code) override { return passWriteHeaderNow(status_code); }
  lib::async::Task<lib::Error> Flush() override;
  // A handler's write deadline: a ceiling for the idle rule.
  lib::Error SetWriteDeadline(IdleTime t) override;

  // Puts back the rule and chunk size an Override replaced (once).
  class Restore {
   public:
    void operator()();

   private:
    friend class IdleTimeoutWriter;
    Restore(IdleTimeoutWriter* w, IdleOverride o, int64_t max_chunk) : w_(w), o_(o), max_chunk_(max_chunk) {}
    IdleTimeoutWriter* w_;
    IdleOverride o_;
    int64_t max_chunk_;
  };
  // max_chunk <= 0 keeps the current one.
  [[nodiscard]] Restore Override(lib::Duration timeout, int64_t min_rate, int64_t max_chunk);

  // The handler chain has returned: a response that still has to be flushed
  // after write deadlines were cleared gets one idle deadline for that.
  void HandlerDone();

  void setClock(IdleNowFunc now) { now_ = now; }

 private:
  size_t chunkSize() const { return size_t(max_chunk_ > 0 ? max_chunk_ : kDefaultMaxChunk); }
  IdleTime ceiling() const;
  void resetDeadline(IdleTime now);
  // Accounts for n bytes a writer inside took without waiting.
  void tookWithoutWaiting(int64_t n);
  bool setWriteDeadline(IdleTime t, const char* msg);
  void clearDeadline();
  lib::async::Task<lib::Error> writeChunks(std::span<const char> data, size_t chunk);
  class ChunkMarks;
  lib::async::Task<lib::Result<int64_t>> readFileFrom(lib::http::Reader& src, int64_t chunk);
  void restore(const IdleOverride& o, int64_t max_chunk);

  lib::http::WriteDeadlineSetter* setter_;
  IdleDeadline deadline_;
  int64_t max_chunk_;
  const lib::log::Logger* logger_;
  bool clear_between_writes_;
  bool unsupported_ = false;
  bool deadline_set_ = false;
  bool unflushed_ = false;
  IdleTime handler_deadline_;
  IdleTime installed_;  // what this writer last put on the connection
  IdleNowFunc now_ = &lib::async::CoarseNow;
};

// Whether a header announces incremental delivery: its "Incremental" field
// is the structured-field Boolean true.
bool IsIncremental(const lib::http::Header& h);

}  // namespace ferni::fernihttp
