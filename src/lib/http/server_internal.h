// The server's shared state (internal).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/async/asio.h"
#include "lib/http/server.h"

namespace ferni::lib::http::detail {

// What the exception being handled, which left a handler, becomes: an
// error, logged. Called from within a catch block (see Server::CallHandler).
Error HandlerPanicked(const ServerOptions& opts, const Request& r);

// The connections of one server on one loop; touched only on that loop.
struct LoopConns {
  asio::any_io_executor ex;
  std::vector<ServedConn*> conns;
  // The running sweep's timer (it lives in the sweep's frame, so that it
  // never outlives its loop); null when no sweep runs.
  asio::steady_timer* sweep_timer = nullptr;
  bool sweeping = false;
};

// One loop's count; a cache line each, since every loop updates its own.
struct alignas(64) LoopLoadSlot {
  std::atomic<std::int64_t> conns{0};
};

// How many connections the server has on each loop of the runtime it
// accepts on: handed to the loop (on their way there, handshaking or being
// served) and not yet ended. Every loop accepts for itself and keeps what it
// accepts unless that would leave it well above the least loaded loop, so
// connections spread evenly without a trip to another loop for most of them.
// A guide, not a ledger: connections served before the counting began, or
// ending after their loop stopped, are not counted exactly.
struct LoopLoads {
  explicit LoopLoads(async::Runtime& rt) : runtime(&rt), count(rt.LoopCount()), slots(new LoopLoadSlot[count]) {}

  // The slot of the loop the calling thread runs, or null when it runs none
  // of the runtime's loops.
  LoopLoadSlot* Current() const {
    const async::Loop* loop = async::Loop::Current();
    if (!loop || &loop->Owner() != runtime || loop->Index() >= count) return nullptr;
    return &slots[loop->Index()];
  }

  async::Runtime* const runtime;
  const std::size_t count;
  const std::unique_ptr<LoopLoadSlot[]> slots;
};

struct ServerState {
  explicit ServerState(ServerOptions o) : opts(std::move(o)) {}

  ServerOptions opts;
  async::Clock::duration sweep_interval{};  // zero: no deadlines to watch

  mutable std::mutex mu;
  std::unordered_map<const void*, std::shared_ptr<LoopConns>> loops;
  std::vector<net::Listener*> listeners;
  std::vector<std::function<void()>> on_shutdown;
  std::unordered_map<std::string, std::shared_ptr<ProtocolHandler>> protocols;

  // Set by the first ServeOnEveryLoop, then fixed for the server's life.
  std::unique_ptr<LoopLoads> loads_owner;
  std::atomic<LoopLoads*> loads{nullptr};

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> active{0};
};

}  // namespace ferni::lib::http::detail
