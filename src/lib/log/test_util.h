// Test helpers: a writer that keeps what it is given, and a logger over an
// encoder that writes into it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "lib/log/core.h"
#include "lib/log/logger.h"

namespace ferni::lib::log {

class MemoryWriter final : public WriteSyncer {
 public:
  lib::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (fail_) return lib::Error("disk full");
    text_ += bytes;
    writes_++;
    return {};
  }
  lib::Error Sync() override {
    std::lock_guard lock(mu_);
    syncs_++;
    return {};
  }

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The lines written so far, without their line feeds.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    for (std::string_view l : Split(all, "\n"))
      if (!l.empty()) out.emplace_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  void setFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int writes_ = 0;
  int syncs_ = 0;
  bool fail_ = false;
};

// A JSON core at `level` writing into `out`, with the time left out so that
// lines compare exactly.
inline CorePtr NewTestCore(const std::shared_ptr<MemoryWriter>& out, Level level = Level::kDebug) {
  EncoderConfig c;
  c.time_key.clear();
  return NewCore(NewJSONEncoder(std::move(c)), out, level);
}

}  // namespace ferni::lib::log
