#include "lib/net/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

bool SplicePipe::Open() {
  if (rd_ >= 0) return true;
  Pool& p = pool();
  if (!p.pipes.empty()) {
    std::tie(rd_, wr_) = p.pipes.back();
    p.pipes.pop_back();
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  rd_ = fds[0];
  wr_ = fds[1];
  return true;
}

SplicePipe::~SplicePipe() {
  if (rd_ < 0) return;
  Pool& p = pool();
  if (held_ == 0 && p.pipes.size() < kPoolSize) {
    p.pipes.emplace_back(rd_, wr_);
    return;
  }
  ::close(rd_);
  ::close(wr_);
}

}  // namespace ferni::lib::net
