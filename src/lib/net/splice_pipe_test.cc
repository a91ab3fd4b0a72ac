#include "lib/net/splice_pipe.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace ferni::lib::net {
namespace {

std::size_t pending(int fd) {
  int n = -1;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

TEST(SplicePipeTest, PipesAreBoundedAndNoneComesBackHoldingBytes) {
  // At most MaxOpen at once; past that Open says no, until one is done.
  std::vector<std::unique_ptr<SplicePipe>> taken;
  for (std::size_t i = 0; i < SplicePipe::MaxOpen(); ++i) {
    taken.push_back(std::make_unique<SplicePipe>());
    ASSERT_TRUE(taken.back()->Open()) << i;
  }
  SplicePipe over;
  EXPECT_FALSE(over.Open());
  taken.pop_back();
  EXPECT_TRUE(over.Open());
  taken.clear();

  // An emptied pipe goes back for the next relay; one still holding bytes
  // (a relay cut off) is closed, and the next relay gets an empty pipe.
  int reused = -1;
  {
    SplicePipe p;
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(::write(p.WriteEnd(), "abc", 3), 3);
    p.Filled(3);
    char buf[3];
    ASSERT_EQ(::read(p.ReadEnd(), buf, 3), 3);
    p.Drained(3);
    reused = p.ReadEnd();
  }
  {
    SplicePipe p;
    ASSERT_TRUE(p.Open());
    EXPECT_EQ(p.ReadEnd(), reused);
    ASSERT_EQ(::write(p.WriteEnd(), "stale", 5), 5);
    p.Filled(5);
  }
  for (int i = 0; i < 3; ++i) {
    SplicePipe p;
    ASSERT_TRUE(p.Open());
    EXPECT_EQ(pending(p.ReadEnd()), 0u);
  }
}

}  // namespace
}  // namespace ferni::lib::net
