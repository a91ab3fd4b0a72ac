// The process's one async runtime: the event loops and the blocking pool that
// every server, loader and background task of Ferni runs on.
#pragma once

#include "lib/async/runtime.h"

namespace ferni {

// Made on first use and kept for the life of the process.
lib::async::Runtime& ProcessRuntime();

}  // namespace ferni
