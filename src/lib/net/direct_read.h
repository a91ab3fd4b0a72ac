// A socket read that a task awaits without a coroutine frame of its own:
// the read is an operation the awaiting coroutine starts itself, and its
// completion resumes that coroutine directly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

#include "lib/base/error.h"

namespace ferni::lib::net {

// The completion Asio makes for an operation awaited directly by one of
// its coroutines (the only way a DirectRead is started).
using DirectReadHandler =
    boost::asio::detail::awaitable_async_op_handler<void(Result<std::size_t>), boost::asio::any_io_executor>;

// Optional capability of a Conn that reads its socket itself.
class DirectReader {
 public:
  virtual ~DirectReader() = default;
  // Starts what ReadSome does (ReadSomeNotingDrain when noting_drain),
  // completing into handler.
  virtual void StartRead(std::span<char> buf, bool noting_drain, DirectReadHandler handler) = 0;
};

// co_await DirectRead{reader, buf}: the reader's read, as a Result.
struct DirectRead {
  DirectReader* reader;
  std::span<char> buf;
  bool noting_drain = false;

  template <boost::asio::completion_token_for<void(Result<std::size_t>)> Token>
  auto operator()(Token&& token) && {
    return boost::asio::async_initiate<Token, void(Result<std::size_t>)>(
        [](auto handler, DirectReader* r, std::span<char> b, bool noting) {
          r->StartRead(b, noting, DirectReadHandler(std::move(handler)));
        },
        token, reader, buf, noting_drain);
  }
};

}  // namespace ferni::lib::net
