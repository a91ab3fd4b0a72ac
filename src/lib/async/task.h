// Task<T>: a coroutine that runs on an event loop and is awaited with
// co_await. Lightweight on purpose: interfaces that return tasks include only
// this header.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ferni::lib::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace ferni::lib::async
