/*
 * Supplies the behaviour a Conn layer gets when it doesn't override the optional operations. The
 * splice calls refuse with one shared error. The until-cut calls run the layer's own ReadSome or
 * Write as a separate coroutine on Executor(), with the caller's slot bound to that coroutine, and
 * translate an abort into an error.
 */
#include "lib/net/conn.h"

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferni::lib::net {

namespace asio = boost::asio;

namespace {

// Runs a task under a cancellation slot of its own, keeping its result.
template <class T>
async::Task<void> storeInto(async::Task<T> task, std::optional<T>* out) {
  // Not reached when the task throws, so *out stays empty; an error the task returns is stored
  // like any other result.
  out->emplace(co_await std::move(task));
}

template <class T>
async::Task<std::optional<T>> runUntilCut(asio::any_io_executor ex, async::Task<T> task, asio::cancellation_slot cut) {
  std::optional<T> out;
  try {
    // The spawned coroutine writes through &out, which stays valid because this frame is suspended
    // until that coroutine has finished.
    co_await asio::co_spawn(ex, storeInto(std::move(task), &out), asio::bind_cancellation_slot(cut, asio::use_awaitable));
  } catch (const std::exception&) {
  }
  co_return out;
}

const Error& errCut() {
  static const Error err = Error::Lasting("operation cut off");
  return err;
}

}  // namespace

const Error& ErrSpliceUnsupported() {
  static const Error err = Error::Lasting("splice not supported by this connection");
  return err;
}

Result<std::size_t> Conn::TrySpliceToPipe(int pipe_wr, std::size_t max) {
  (void)pipe_wr;
  (void)max;
  return ErrSpliceUnsupported();
}

Result<std::size_t> Conn::TrySpliceFromPipe(int pipe_rd, std::size_t n, bool more_follows) {
  (void)pipe_rd;
  (void)n;
  (void)more_follows;
  return ErrSpliceUnsupported();
}

async::Task<Result<std::size_t>> Conn::ReadSomeUntilCut(std::span<char> buf, asio::cancellation_slot cut) {
  std::optional<Result<std::size_t>> n = co_await runUntilCut(Executor(), ReadSome(buf), cut);
  // Two levels: an empty optional means the read was aborted by an exception, while a Result
  // inside it, even a failed one, is the read's own answer.
  if (!n) co_return errCut();
  co_return std::move(*n);
}

async::Task<Error> Conn::WriteUntilCut(std::span<const std::span<const char>> data, asio::cancellation_slot cut) {
  std::optional<Error> err = co_await runUntilCut(Executor(), Write(data), cut);
  if (!err) co_return errCut();
  co_return std::move(*err);
}

}  // namespace ferni::lib::net
