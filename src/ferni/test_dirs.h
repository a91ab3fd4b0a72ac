// A test fixture whose configuration and data directories live in a
// temporary folder of its own; whatever configuration the test left running
// is stopped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"

namespace ferni::testing {

class IsolatedDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferni-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    recomputeDirectories();
  }
  void TearDown() override {
    Stop();
    SetLastConfig("", "", nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace ferni::testing
