// Helpers for the tests of this folder: a runtime to run tasks on from the
// test thread, and an in-memory storage whose operations can be made to fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/log/core.h"
#include "lib/log/default_logger.h"
#include "lib/log/encoder.h"
#include "lib/log/encoder_config.h"
#include "lib/log/logger.h"
#include "morvane/storage.h"

namespace ferni::morvane::testing {

// Keeps a lambda (and its captures) alive while its task runs.
template <class F>
auto Coro(F f) -> decltype(f()) {
  co_return co_await f();
}

class TaskRunner {
 public:
  TaskRunner() : runtime_(lib::async::RuntimeOptions{.loops = 2, .blocking_threads = 8}) {}

  // Runs the task on a loop and waits for its result here.
  template <class T>
  T Run(Task<T> task) {
    return lib::async::SpawnFuture(runtime_.NextLoop().Executor(), std::move(task)).get();
  }
  // The same for a lambda returning a task.
  template <class F>
  auto RunFn(F f) {
    return Run(Coro(std::move(f)));
  }

  lib::async::Runtime& runtime() { return runtime_; }

 private:
  lib::async::Runtime runtime_;
};

// A logger whose JSON lines are kept for the test to read.
class LogCapture {
 public:
  LogCapture()
      : out_(std::make_shared<Sink>()),
        logger_(lib::log::NewCore(lib::log::NewJSONEncoder(lib::log::ProductionEncoderConfig()), out_,
                                  lib::log::Level::kDebug)) {}

  const lib::log::Logger& logger() const { return logger_; }
  std::string Text() const {
    std::lock_guard lock(out_->mu);
    return out_->text;
  }

 private:
  struct Sink : lib::log::WriteSyncer {
    lib::Error Write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      text.append(bytes);
      return {};
    }
    lib::Error Sync() override { return {}; }
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> out_;
  lib::log::Logger logger_;
};

// Makes a capture the process's default logger for a scope.
class ScopedDefaultLogCapture : public LogCapture {
 public:
  ScopedDefaultLogCapture() : previous_(lib::log::ReplaceDefaultLogger(logger())) {}
  ~ScopedDefaultLogCapture() { lib::log::ReplaceDefaultLogger(previous_); }

 private:
  lib::log::Logger previous_;
};

// A map in memory. Fail("Store", "key") makes that operation fail for that
// key; every call is recorded as "Op key" and passed to on_call first.
// Load, Store and Delete fail with the ctx's error once it has ended.
class MemoryStorage : public Storage {
 public:
  Task<Error> Delete(Ctx ctx, std::string key) override {
    std::lock_guard lock(mu_);
    record("Delete", key);
    if (Error err = ctx.Err()) co_return err;
    if (Error err = failure("Delete", key)) co_return err;
    values_.erase(key);
    co_return Error();
  }
  Task<bool> Exists(Ctx, std::string key) override {
    std::lock_guard lock(mu_);
    record("Exists", key);
    co_return values_.count(key) > 0;
  }
  Task<Result<std::vector<std::string>>> List(Ctx, std::string prefix, bool) override {
    std::lock_guard lock(mu_);
    record("List", prefix);
    std::vector<std::string> keys;
    for (const auto& [k, v] : values_)
      if (k.starts_with(prefix)) keys.push_back(k);
    co_return keys;
  }
  Task<Result<std::string>> Load(Ctx ctx, std::string key) override {
    std::lock_guard lock(mu_);
    record("Load", key);
    if (Error err = ctx.Err()) co_return err;
    if (Error err = failure("Load", key)) co_return err;
    auto it = values_.find(key);
    if (it == values_.end()) co_return lib::SysError("open", key, ENOENT);
    co_return it->second;
  }
  Task<Error> Lock(Ctx ctx, std::string name) override {
    std::lock_guard lock(mu_);
    record("Lock", name);
    last_ctx_done_ = ctx.Done();
    if (Error err = failure("Lock", name)) co_return err;
    locks_.insert(name);
    co_return Error();
  }
  Task<Result<KeyInfo>> Stat(Ctx, std::string key) override {
    std::lock_guard lock(mu_);
    record("Stat", key);
    auto it = values_.find(key);
    if (it == values_.end()) co_return lib::SysError("stat", key, ENOENT);
    co_return KeyInfo{key, lib::Time(), static_cast<int64_t>(it->second.size()), true};
  }
  Task<Error> Store(Ctx ctx, std::string key, std::string value) override {
    std::lock_guard lock(mu_);
    record("Store", key);
    if (Error err = ctx.Err()) co_return err;
    if (Error err = failure("Store", key)) co_return err;
    values_[key] = std::move(value);
    co_return Error();
  }
  Task<Error> Unlock(Ctx ctx, std::string name) override {
    std::lock_guard lock(mu_);
    record("Unlock", name);
    last_ctx_done_ = ctx.Done();
    if (Error err = failure("Unlock", name)) co_return err;
    locks_.erase(name);
    co_return Error();
  }
  std::string String() const override { return "MemoryStorage"; }

  // Set before use; called under the storage's mutex.
  std::function<void(const std::string& call)> on_call;

  void Fail(std::string op, std::string key, Error err = Error("injected failure")) {
    std::lock_guard lock(mu_);
    failures_[{std::move(op), std::move(key)}] = std::move(err);
  }
  void Heal(const std::string& op, const std::string& key) {
    std::lock_guard lock(mu_);
    failures_.erase({op, key});
  }
  void Put(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    values_[std::move(key)] = std::move(value);
  }
  std::map<std::string, std::string> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::set<std::string> Locks() {
    std::lock_guard lock(mu_);
    return locks_;
  }
  // Whether the ctx of the last Lock or Unlock had ended.
  bool LastCtxDone() {
    std::lock_guard lock(mu_);
    return last_ctx_done_;
  }

 private:
  void record(const char* op, const std::string& key) {
    calls_.push_back(std::string(op) + " " + key);
    if (on_call) on_call(calls_.back());
  }
  Error failure(const std::string& op, const std::string& key) {
    auto it = failures_.find({op, key});
    return it == failures_.end() ? Error() : it->second;
  }

  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::pair<std::string, std::string>, Error> failures_;
  std::vector<std::string> calls_;
  std::set<std::string> locks_;
  bool last_ctx_done_ = false;
};

}  // namespace ferni::morvane::testing
