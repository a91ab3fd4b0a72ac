// Replacers are made and used for every request: making one, adding a small
// provider and substituting into a reused buffer must not allocate.

#include <gtest/gtest.h>

#include "lib/base/count_allocations_test_util.h"
#include "ferni/replacer.h"

namespace ferni {
namespace {

TEST(ReplacerAllocationTest, HotPathAllocatesNothing) {
  const std::string header = "example.com";
  const std::string plain = "a configured value without any placeholder in it";
  std::string scratch;
  scratch.reserve(256);

  EXPECT_EQ(testing::AllocationsOf([] { Replacer r; }), 0u);
  EXPECT_EQ(testing::AllocationsOf([] { Replacer r(kEmptyReplacer); }), 0u);

  EXPECT_EQ(testing::AllocationsOf([&] {
              Replacer r;
              const std::string* h = &header;
              r.Map([h](std::string_view name) -> std::optional<PlaceholderValue> {
                if (name == "http.request.host") return PlaceholderValue::View(*h);
                return std::nullopt;
              });
              std::string_view out = r.ReplaceAll(plain, "", scratch);
              if (out.data() != plain.data()) std::abort();
              out = r.ReplaceAll("{http.request.host}/{system.os}/{unknown}", "-", scratch);
              if (out != "example.com/linux/-") std::abort();
              out = r.ReplaceKnown("{http.request.host}", "", scratch);
              if (out != "example.com") std::abort();
            }),
            0u);
}

}  // namespace
}  // namespace ferni
