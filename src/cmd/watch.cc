/*
 * Polls a configuration file about once a second in a coroutine and applies the adapted document
 * when it differs from the last one read. Loading and applying both go through RunBlocking, and
 * the coroutine waits for each, so two rounds never overlap. The comparison is on the adapted
 * JSON, so an edit that adapts to the same text causes no reload.
 */
#include "cmd/watch.h"

#include <chrono>
#include <exception>

#include "cmd/config_loading.h"
#include "ferni/lifecycle.h"
#include "lib/async/blocking.h"
#include "lib/async/ctx.h"
#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/log/logger.h"
#include "lib/log/plain_log.h"
#include "lib/log/stacktrace.h"

namespace ferni::cmd {

namespace log = lib::log;
namespace async = lib::async;

namespace {

// Fetched afresh each time: a reload may replace the default logger.
log::Logger watcherLog(const std::string& file) {
  return log::Log().Named("watcher").With(log::String("config_file", file));
}

async::Task<Result<LoadedConfig>> loadQuietly(const std::string& file, const std::string& adapter) {
  // The lambda borrows both strings by reference, which holds because this coroutine stays
  // suspended until the blocking call is done.
  co_return co_await async::RunBlocking([&] { return loadConfigWithLogger(std::nullopt, file, adapter); });
}

async::Task<void> watch(const std::string& file, const std::string& adapter) {
  // A file being saved can be read half-written: a failed read is logged
  // and watching goes on, so the next complete save is still picked up.
  std::string last;
  // The first load only sets the baseline and applies nothing. If it fails, last stays empty, so
  // the next non-empty document counts as a change.
  Result<LoadedConfig> first = co_await loadQuietly(file, adapter);
  if (first) {
    last = std::move(first->json);
  } else {
    watcherLog(file).Error("unable to load latest config", log::Err(first.error()));
  }
  watcherLog(file).Info("watching config file for changes");
  while (true) {
    if (co_await async::Sleep(async::Background(), std::chrono::seconds(1))) co_return;
    Result<LoadedConfig> current = co_await loadQuietly(file, adapter);
    if (!current) {
      watcherLog(file).Error("unable to load latest config", log::Err(current.error()));
      continue;
    }
    if (current->json == last) continue;
    watcherLog(file).Info("config file changed; reloading");
    // Remembered before it is applied: a document that Load refuses is not tried again every
    // second, only once the adapted text changes.
    last = current->json;
    Error err = co_await async::RunBlocking([&] { return Load(last, false); });
    if (err) watcherLog(file).Error("applying latest config", log::Err(err));
  }
}

}  // namespace

// Taken by value so that this frame owns the strings watch refers to. An exception ends the watch
// after it is logged.
async::Task<void> watchConfigFile(std::string file, std::string adapter) {
  try {
    co_await watch(file, adapter);
  } catch (const std::exception& e) {
    log::PlainLog(lib::Sprintf("[PANIC] watching config file: %v\n%s", std::string(e.what()), log::CaptureStack(0)));
  }
}

}  // namespace ferni::cmd
