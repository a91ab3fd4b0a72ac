// A connected byte stream as protocol layers see it: a plain socket, or a
// layer over another Conn (TLS, the PROXY protocol header reader). A Conn
// lives on one event loop; its operations are awaited from coroutines on
// that loop, at most one read and one write at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "lib/async/task.h"
#include "lib/base/error.h"

namespace ferni::lib::net {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf; ErrEOF() when the peer has finished
  // sending. Cancelling the awaiting task ends the read.
  virtual async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) = 0;
  // Writes all of data (gathered), or fails.
  virtual async::Task<Error> Write(std::span<const std::span<const char>> data) = 0;
  // (A coroutine itself, so that the one-element list lives until the write ends.)
  async::Task<Error> Write(std::span<const char> data) {
    const std::span<const char> one[] = {data};
    co_return co_await Write(std::span<const std::span<const char>>(one));
  }
  // Writes what the transport takes at once, without waiting (gathered):
  // the number of bytes taken, possibly 0. Never while a Write runs. Layers
  // that cannot write without waiting take nothing. more_follows: more bytes
  // come right after, so a small piece may wait to share a packet with them.
  virtual Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows = false) {
    (void)data;
    (void)more_follows;
    return std::size_t{0};
  }
  // Reads what the transport holds at once, without waiting: the number of
  // bytes read, 0 when a read would have to wait (or this layer cannot read
  // without waiting), ErrEOF() once the peer has finished sending. Never
  // while a ReadSome runs. Layers that change the bytes they pass on take
  // nothing unless they say otherwise.
  virtual Result<std::size_t> TryRead(std::span<char> buf) {
    (void)buf;
    return std::size_t{0};
  }
  // Moves bytes between the socket and a pipe with splice, so that a relay
  // between two sockets never copies them into memory. Only where bytes pass
  // through unchanged and the layer keeps no bytes of its own; the default,
  // for every other layer, is ErrSpliceUnsupported() (and CanSplice false).
  // Neither waits: 0 when
  // the socket (or the pipe) would have to, as TryRead and TryWrite say.
  // From the socket into the pipe's write end, up to max bytes; ErrEOF()
  // once the peer has finished sending. Never while a ReadSome runs.
  virtual bool CanSplice() const { return false; }
  virtual Result<std::size_t> TrySpliceToPipe(int pipe_wr, std::size_t max);
  // From the pipe's read end to the socket, up to n bytes. Never while a
  // Write runs. more_follows as for TryWrite.
  virtual Result<std::size_t> TrySpliceFromPipe(int pipe_rd, std::size_t n, bool more_follows = false);
  // ReadSome and Write that end early, failing, when `cut` is emitted, and
  // only then (cancelling the awaiting task leaves them running): for
  // deadlines of single operations. Layers run the plain operation in a
  // task of its own; a socket binds the slot to its operation directly.
  virtual async::Task<Result<std::size_t>> ReadSomeUntilCut(std::span<char> buf, boost::asio::cancellation_slot cut);
  virtual async::Task<Error> WriteUntilCut(std::span<const std::span<const char>> data,
                                           boost::asio::cancellation_slot cut);
  // Ends the sending direction (TLS sends its close_notify first).
  virtual async::Task<Error> CloseWrite() = 0;
  // Closes at once; pending operations fail.
  virtual void Close() = 0;

  // "1.2.3.4:80"-style texts of both ends.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual boost::asio::any_io_executor Executor() const = 0;
  // The socket when the bytes pass through unchanged (for sendfile and
  // splice); -1 when a layer transforms them.
  virtual int NativeHandle() const { return -1; }
  // Whether bytes from the peer wait to be read, here or in a layer below
  // (a read now would not wait for the network). Layers that cannot tell
  // say false.
  virtual bool InputPending() const { return false; }

  // Reads that say when they leave the socket empty, so that the next read
  // waits for readiness instead of trying first (and failing): one system
  // call less per exchange. Turns them on for ReadSomeNotingDrain, and for
  // every read with all_reads (off again without); false when this
  // connection cannot (then ReadSomeNotingDrain is ReadSome). Such a read
  // cannot tell a reset that came in with its bytes: with all_reads, a read
  // after one waits for its deadline instead of failing at once, so every
  // read must have one. Otherwise only ReadSomeNotingDrain notes a drain,
  // where the caller knows the peer sends again (it just sent a request),
  // and the plain read after it tries at once first.
  virtual bool EnableDrainHints(bool all_reads) {
    (void)all_reads;
    return false;
  }
  virtual async::Task<Result<std::size_t>> ReadSomeNotingDrain(std::span<char> buf) { return ReadSome(buf); }
};

using ConnPtr = std::unique_ptr<Conn>;

// What the splice operations of a layer that cannot splice return.
const Error& ErrSpliceUnsupported();

}  // namespace ferni::lib::net
