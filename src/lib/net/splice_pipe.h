// A pipe that carries bytes from one socket to another with splice, so that a
// relay never copies them into memory. Pipes come from a small pool of the
// thread's own and go back to it empty; one that still holds bytes (a relay
// cut off midway) is closed instead, so that no stale byte reaches another.
// The process holds a bounded number at once (MaxOpen): relays past that
// copy, so that many slow uploads cannot spend the descriptors that new
// connections need.
#pragma once

#include <cstddef>

namespace ferni::lib::net {

class SplicePipe {
 public:
  // A sixteenth of the descriptor limit, within [8, 1024].
  static std::size_t MaxOpen();

  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  // Takes a pipe on first use; false when none can be had (MaxOpen are
  // taken, or descriptors are exhausted), and the caller copies instead.
  bool Open();
  int ReadEnd() const { return rd_; }
  int WriteEnd() const { return wr_; }

  // Bytes in the pipe: put in by splicing into WriteEnd, taken out from ReadEnd.
  std::size_t Held() const { return held_; }
  void Filled(std::size_t n) { held_ += n; }
  void Drained(std::size_t n) { held_ -= n; }

 private:
  int rd_ = -1;
  int wr_ = -1;
  std::size_t held_ = 0;
};

}  // namespace ferni::lib::net
