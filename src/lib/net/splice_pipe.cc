#include "lib/net/splice_pipe.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace ferni::lib::net {

namespace {

// Enough for the relays one loop runs at once in the usual case; more are
// opened and closed as they come.
constexpr std::size_t kPoolSize = 8;

struct Pool {
  std::vector<std::pair<int, int>> pipes;
  ~Pool() {
    for (auto [rd, wr] : pipes) {
      ::close(rd);
      ::close(wr);
    }
  }
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

// Pipes taken by a SplicePipe now, over all threads.
std::atomic<std::size_t> open_pipes{0};

}  // namespace

std::size_t SplicePipe::MaxOpen() {
  static const std::size_t max = [] {
    rlimit r{};
    std::size_t fds = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) fds = r.rlim_cur;
    return std::clamp<std::size_t>(fds / 16, 8, 1024);
  }();
  return max;
}

bool SplicePipe::Open() {
  if (rd_ >= 0) return true;
  if (open_pipes.fetch_add(1, std::memory_order_relaxed) >= MaxOpen()) {
    open_pipes.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Pool& p = pool();
  if (!p.pipes.empty()) {
    std::tie(rd_, wr_) = p.pipes.back();
    p.pipes.pop_back();
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    open_pipes.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  rd_ = fds[0];
  wr_ = fds[1];
  return true;
}

SplicePipe::~SplicePipe() {
  if (rd_ < 0) return;
  open_pipes.fetch_sub(1, std::memory_order_relaxed);
  // Back to the pool of the thread that ends with it (each thread's pool is
  // its own), when it is empty and there is room.
  Pool& p = pool();
  if (held_ == 0 && p.pipes.size() < kPoolSize) {
    p.pipes.emplace_back(rd_, wr_);
    return;
  }
  ::close(rd_);
  ::close(wr_);
}

}  // namespace ferni::lib::net
