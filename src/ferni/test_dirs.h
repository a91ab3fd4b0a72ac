// A test fixture whose configuration and data directories live in a
// temporary folder of its own; whatever configuration the test left running
// is stopped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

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
    removeDir(dir_);
  }
  // The process keeps its admin identity across configurations, and that
  // identity's background certificate work may still write into the folder
  // for a moment after the test: try again until it has finished.
  static void removeDir(const std::string& dir) {
    for (int i = 0; i < 250; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::filesystem::remove_all(dir);  // fails naming what is still there
  }
  std::string dir_;
};

}  // namespace ferni::testing
