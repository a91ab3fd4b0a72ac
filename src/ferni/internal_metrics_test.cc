/*
 * Checks the label functions against tables of inputs and expected texts, with the input printed
 * when a case fails.
 */
#include "ferni/internal_metrics.h"

#include <gtest/gtest.h>

namespace ferni {
namespace {

TEST(SanitizeCode, ImplicitOkAndDecimal) {
  // No range check applies: -1 and 1000 come out in decimal too.
  const std::pair<int, std::string> cases[] = {
      {0, "200"}, {200, "200"}, {404, "404"}, {101, "101"}, {599, "599"}, {-1, "-1"}, {1000, "1000"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(SanitizeCode(code), want) << code;
}

TEST(SanitizeMethod, OnlyAllUpperOrAllLowerKnownMethods) {
  // Mixed-case, unknown, empty and space-padded names all fall through to "OTHER".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GET", "GET"},         {"get", "GET"},        {"post", "POST"},       {"PATCH", "PATCH"},
      {"connect", "CONNECT"}, {"trace", "TRACE"},    {"options", "OPTIONS"}, {"Post", "OTHER"},
      {"Get", "OTHER"},       {"PROPFIND", "OTHER"}, {"", "OTHER"},          {"GET ", "OTHER"},
  };
  for (const auto& [method, want] : cases) EXPECT_EQ(SanitizeMethod(method), want) << method;
}

}  // namespace
}  // namespace ferni
