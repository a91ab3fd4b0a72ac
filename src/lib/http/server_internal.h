// The server's shared state (internal).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/async/asio.h"
#include "lib/http/server.h"

namespace ferni::lib::http::detail {

// The connections of one server on one loop; touched only on that loop.
struct LoopConns {
  asio::any_io_executor ex;
  std::vector<ServedConn*> conns;
  // The running sweep's timer (it lives in the sweep's frame, so that it
  // never outlives its loop); null when no sweep runs.
  asio::steady_timer* sweep_timer = nullptr;
  bool sweeping = false;
};

struct ServerState {
  explicit ServerState(ServerOptions o) : opts(std::move(o)) {}

  ServerOptions opts;
  Duration sweep_interval{};  // zero: no deadlines to watch

  mutable std::mutex mu;
  std::unordered_map<const void*, std::shared_ptr<LoopConns>> loops;
  std::vector<net::Listener*> listeners;
  std::vector<std::function<void()>> on_shutdown;
  std::unordered_map<std::string, std::shared_ptr<ProtocolHandler>> protocols;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> active{0};
};

}  // namespace ferni::lib::http::detail
