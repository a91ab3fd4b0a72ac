// Helpers for the writer-wrapper tests: a platform writer that records what
// reaches it (statuses, body pieces, flushes and the deadlines set on it), a
// controllable clock, and a way to run a task to its end.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/async/ctx.h"
#include "lib/async/spawn.h"
#include "lib/async/task.h"
#include "lib/http/errors.h"
#include "lib/http/response_writer.h"

namespace ferni::fernihttp::testing {

using Time = lib::async::Clock::time_point;

// Runs a task on a private loop until it ends.
template <class T>
T Run(lib::async::Task<T> task) {
  boost::asio::io_context ioc;
  std::future<T> f = lib::async::SpawnFuture(ioc.get_executor(), std::move(task));
  ioc.run();
  return f.get();
}

// A clock the test moves by hand.
struct FakeClock {
  static Time& now() {
    static Time t;
    return t;
  }
  static Time Now() { return now(); }
  static void Reset() { now() = Time(std::chrono::hours(1000)); }
  static void Advance(std::chrono::nanoseconds d) { now() += d; }
};

inline Time At(std::chrono::nanoseconds since_reset) { return Time(std::chrono::hours(1000)) + since_reset; }

class FakeWriter : public lib::http::ResponseWriter,
                   public lib::http::Flusher,
                   public lib::http::Hijacker,
                   public lib::http::ReadDeadlineSetter,
                   public lib::http::WriteDeadlineSetter {
 public:
  lib::http::Header& Header() override { return header; }
  lib::async::Task<lib::Error> WriteHeader(int code) override {
    statuses.push_back(code);
    co_return lib::Error{};
  }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override {
    writes.push_back(data.size());
    deadline_at_write.push_back(write_deadline);
    body.append(data.data(), data.size());
    FakeClock::Advance(time_per_write);
    co_return write_error;
  }
  lib::async::Task<lib::Error> Flush() override {
    ++flushes;
    co_return lib::Error{};
  }
  lib::async::Task<lib::Result<lib::http::Hijacked>> Hijack() override {
    if (!hijacked) co_return lib::http::ErrNotSupported();
    co_return std::move(*std::exchange(hijacked, std::nullopt));
  }
  lib::Error SetReadDeadline(Time t) override {
    ++read_deadline_calls;
    if (!deadlines_supported) return lib::http::ErrNotSupported();
    read_deadline = t;
    read_deadlines.push_back(t);
    return {};
  }
  lib::Error SetWriteDeadline(Time t) override {
    ++write_deadline_calls;
    if (!deadlines_supported) return lib::http::ErrNotSupported();
    write_deadline = t;
    write_deadlines.push_back(t);
    return {};
  }

  lib::http::Header header;
  std::vector<int> statuses;
  std::string body;
  std::vector<size_t> writes;
  std::vector<Time> deadline_at_write;  // the write deadline in force at each Write
  int flushes = 0;
  std::optional<lib::http::Hijacked> hijacked;  // what Hijack hands out, once

  bool deadlines_supported = true;
  int read_deadline_calls = 0;
  int write_deadline_calls = 0;
  Time read_deadline, write_deadline;  // installed now
  std::vector<Time> read_deadlines, write_deadlines;  // every successful install

  std::chrono::nanoseconds time_per_write{0};
  lib::Error write_error;
};

// A writer that takes file sections held in memory, and writes of up to
// now_limit bytes, without waiting; file sections not the waiting way.
class NowWriter final : public FakeWriter, public lib::http::ReaderFrom {
 public:
  std::optional<lib::Error> WriteNow(std::span<const char> data) override {
    if (data.size() > now_limit) return std::nullopt;
    body.append(data.data(), data.size());
    return lib::Error{};
  }
  std::size_t now_limit = 16384;
  lib::async::Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader&) override {
    co_return lib::Error("not expected");
  }
  std::optional<lib::Result<int64_t>> ReadFromNow(lib::http::Reader& src) override {
    auto* file = dynamic_cast<lib::http::FileSection*>(&src);
    if (!file) return std::nullopt;
    const std::span<const char> held = file->Memory();
    body.append(held.data(), held.size());
    file->Advance(static_cast<int64_t>(held.size()));
    return static_cast<int64_t>(held.size());
  }
};

}  // namespace ferni::fernihttp::testing
