// Reusable per-thread buffers for encoding entries, so that a log call
// allocates nothing once its thread has logged before. A log call made while
// another is encoding on the same thread (a marshaler that logs) gets a
// buffer of its own.
#pragma once

#include <string>

namespace ferni::lib::log {

class ScratchBuffer {
 public:
  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  std::string& str() { return *buf_; }

 private:
  std::string* buf_;
  bool pooled_;
};

}  // namespace ferni::lib::log
