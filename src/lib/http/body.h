// Streaming bodies: requests and responses read their bodies piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/fs/file.h"

namespace ferni::lib::http {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes: at least one for a non-empty buf, or
  // ErrEOF() once the stream has ended.
  virtual async::Task<Result<std::size_t>> Read(std::span<char> buf) = 0;
  // Read without suspending, for bytes already at hand: what Read would
  // give, or nothing when Read would have to wait (or this reader cannot
  // tell), and then the caller reads with Read. Spares a coroutine per
  // layer of readers on the usual read that finds its bytes waiting.
  virtual std::optional<Result<std::size_t>> ReadNow(std::span<char> buf) {
    (void)buf;
    return std::nullopt;
  }

  // Bytes that come unchanged off a socket may move on to another socket
  // through a pipe (splice), never copied into memory. CanSplice: whether
  // the next bytes can (none of them wait in memory, and nothing on the way
  // changes them); the default is no.
  virtual bool CanSplice() const { return false; }
  // Moves up to max of the next bytes into the pipe whose write end is
  // pipe_wr: what Read would give, counted and timed as Read is. Fails
  // with ErrSpliceUnsupported() (net/conn.h), having moved nothing, when
  // CanSplice does not hold; Read goes on then.
  virtual async::Task<Result<std::size_t>> SpliceTo(int pipe_wr, std::size_t max);
  // SpliceTo without suspending, as ReadNow is to Read.
  virtual std::optional<Result<std::size_t>> SpliceNow(int pipe_wr, std::size_t max) {
    (void)pipe_wr;
    (void)max;
    return std::nullopt;
  }
};

class Body : public Reader {
 public:
  // Ends the reader's interest; later reads fail. The default does nothing.
  virtual Error Close() { return {}; }
};

using BodyPtr = std::shared_ptr<Body>;

namespace detail {
// The body NoBody hands out: one for all, never freed.
extern Body* const kEmptyBody;
}  // namespace detail

// A body that is always at its end. Not reference-counted: copies cost no
// atomic operations, and asking for it costs no call.
inline BodyPtr NoBody() { return BodyPtr(BodyPtr(), detail::kEmptyBody); }
// A body over bytes held in memory.
BodyPtr BodyFromString(std::string data);

// The body BodyFromString makes, for code that takes its bytes at once.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override;
  std::optional<Result<std::size_t>> ReadNow(std::span<char> buf) override;
  // The bytes not read yet, all of them; the body is at its end after this.
  // The view lives as long as the body.
  std::string_view TakeRest() {
    const std::string_view rest = std::string_view(data_).substr(pos_);
    pos_ = data_.size();
    return rest;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads src to its end, appending to out; fails once more than limit bytes
// came (limit < 0: no limit).
async::Task<Error> ReadAll(Reader& src, std::string& out, int64_t limit = -1);

// Optional capability of a reader whose bytes are a section of an open file:
// the writer may then send them with sendfile.
class FileSection {
 public:
  virtual ~FileSection() = default;
  virtual int Fd() const = 0;
  virtual int64_t Offset() const = 0;     // where the next byte comes from
  virtual int64_t Remaining() const = 0;  // bytes left in the section
  // Accounts for n bytes sent by other means.
  virtual void Advance(int64_t n) = 0;
  // The section's remaining bytes when they are also in memory, else empty.
  virtual std::span<const char> Memory() const { return {}; }
  // Keeps Memory()'s bytes where they are after the section is gone (a
  // writer may then send them later without copying them first); empty
  // when they live only as long as the section.
  virtual fs::ContentsHold HoldMemory() const { return {}; }
};

}  // namespace ferni::lib::http
