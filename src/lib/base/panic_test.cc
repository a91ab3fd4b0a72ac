/*
 * Runs Panic in a child process and matches what it writes to stderr.
 */
#include "lib/base/panic.h"

#include <gtest/gtest.h>

namespace ferni::lib {
namespace {

TEST(PanicDeathTest, PrintsTheMessageAndAborts) {
  EXPECT_DEATH(Panic("module already registered: x"), "^panic: module already registered: x\n");
}

}  // namespace
}  // namespace ferni::lib
