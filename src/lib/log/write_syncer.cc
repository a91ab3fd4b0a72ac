/*
 * Provides the byte sinks that logs end in: file descriptors, the standard streams, a sink that
 * discards, and a wrapper that adds a lock. FdWriter does the system calls, and the stream writer
 * puts a mutex around it. The stream and discard accessors hand out one shared instance per
 * process, so all users of a stream take the same lock.
 */
#include "lib/log/write_syncer.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

namespace ferni::lib::log {
namespace {

class FdWriter final : public WriteSyncer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  lib::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        // Interrupted by a signal before anything was written; try again.
        if (errno == EINTR) continue;
        return SysErrorFromErrno("write");
      }
      // A write may take only part of the bytes: if 4 of 10 go out, the loop continues with the
      // other 6.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  lib::Error Sync() override {
    // These errors mean that the descriptor has nothing to sync or can't be synced, as with a
    // pipe, so they count as success.
    if (::fsync(fd_) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP) return {};
    return SysErrorFromErrno("sync");
  }

 private:
  // Borrowed: the writer never closes it, so it must stay open as long as the writer is used.
  int fd_;
};

// Standard streams are terminals and pipes as often as files; syncing them
// would only produce EINVAL.
class StdStreamWriter final : public WriteSyncer {
 public:
  explicit StdStreamWriter(int fd) : inner_(fd) {}
  lib::Error Write(std::string_view bytes) override {
    // Held across all the partial writes of one call, so that entries from different threads don't
    // mix.
    std::lock_guard lock(mu_);
    return inner_.Write(bytes);
  }
  lib::Error Sync() override { return {}; }

 private:
  std::mutex mu_;
  FdWriter inner_;
};

class Discard final : public WriteSyncer {
 public:
  lib::Error Write(std::string_view) override { return {}; }
  lib::Error Sync() override { return {}; }
};

class LockedWriter final : public WriteSyncer {
 public:
  explicit LockedWriter(WriteSyncerPtr inner) : inner_(std::move(inner)) {}
  lib::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    return inner_->Write(bytes);
  }
  lib::Error Sync() override {
    std::lock_guard lock(mu_);
    return inner_->Sync();
  }

 private:
  std::mutex mu_;
  WriteSyncerPtr inner_;
};

}  // namespace

WriteSyncerPtr StdoutWriter() {
  // Never destroyed: loggers may still write while statics are torn down.
  static const auto* w = new WriteSyncerPtr(std::make_shared<StdStreamWriter>(STDOUT_FILENO));
  return *w;
}

WriteSyncerPtr StderrWriter() {
  static const auto* w = new WriteSyncerPtr(std::make_shared<StdStreamWriter>(STDERR_FILENO));
  return *w;
}

WriteSyncerPtr DiscardWriter() {
  static const auto* w = new WriteSyncerPtr(std::make_shared<Discard>());
  return *w;
}

WriteSyncerPtr Locked(WriteSyncerPtr inner) { return std::make_shared<LockedWriter>(std::move(inner)); }

// Takes no lock; wrap it in Locked when several threads write.
WriteSyncerPtr FileDescriptorWriter(int fd) { return std::make_shared<FdWriter>(fd); }

}  // namespace ferni::lib::log
