#include "lib/log/logger.h"
#include "morvane/lock_file.h"

namespace ferni::morvane::detail {

// Lock-file notices are plain sentences, written to the process's default
// logger as the library's own messages.
void lockNotice(NoticeLevel level, std::string_view message) {
  lib::log::Logger logger = lib::log::Log();
  if (level == NoticeLevel::kError) {
    logger.Error(message);
  } else {
    logger.Info(message);
  }
}

}  // namespace ferni::morvane::detail
