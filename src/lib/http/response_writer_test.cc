#include "lib/http/response_writer.h"

#include <gtest/gtest.h>

namespace ferni::lib::http {
namespace {

// A writer that offers nothing and one that offers two capabilities after
// other bases, so that its capability parts sit at different distances.
class PlainWriter : public ResponseWriter {
 public:
  lib::http::Header& Header() override { return h_; }
  async::Task<Error> WriteHeader(int) override { co_return Error(); }
  async::Task<Error> Write(std::span<const char>) override { co_return Error(); }

 private:
  lib::http::Header h_;
};

class Padding {
 public:
  virtual ~Padding() = default;
  char pad[40] = {};
};

class DeadlineWriter final : public Padding, public PlainWriter, public Flusher, public WriteDeadlineSetter {
 public:
  async::Task<Error> Flush() override { co_return Error(); }
  Error SetWriteDeadline(Deadline) override { return Error(); }
};

class Wrapper final : public PlainWriter, public Unwrapper, public Flusher {
 public:
  explicit Wrapper(ResponseWriter& inner) : inner_(inner) {}
  ResponseWriter* Unwrap() override { return &inner_; }
  async::Task<Error> Flush() override { co_return Error(); }

 private:
  ResponseWriter& inner_;
};

// Asked many times over differently laid-out types, the look-up gives what
// the type walk gives, for objects it has not seen before too.
TEST(FindCapability, RemembersEachTypeWithoutMixingThemUp) {
  for (int round = 0; round < 3; ++round) {
    DeadlineWriter inner;
    Wrapper outer(inner);
    PlainWriter plain;
    EXPECT_EQ(FindCapability<WriteDeadlineSetter>(outer), static_cast<WriteDeadlineSetter*>(&inner));
    EXPECT_EQ(FindCapability<Flusher>(outer), static_cast<Flusher*>(&outer));
    EXPECT_EQ(FindCapability<Flusher>(inner), static_cast<Flusher*>(&inner));
    EXPECT_EQ(FindCapability<WriteDeadlineSetter>(plain), nullptr);
    EXPECT_EQ(FindCapability<Flusher>(plain), nullptr);
    Wrapper around_plain(plain);
    EXPECT_EQ(FindCapability<WriteDeadlineSetter>(around_plain), nullptr);
  }
}

}  // namespace
}  // namespace ferni::lib::http
