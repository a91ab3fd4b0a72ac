// The formatter's two promises, checked on any input: formatting formatted
// text changes nothing, and formatted text lexes to the same tokens.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ferniconfig/voviridod/formatter.h"
#include "ferniconfig/voviridod/lexer.h"

namespace ferni::ferniconfig::voviridod {

inline std::string tokenSummary(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    out += std::to_string(static_cast<int>(t.was_quoted));
    out += '[';
    out += t.text;
    out += "] ";
  }
  return out;
}

inline void ExpectFormatProperties(std::string_view input) {
  const std::string once = Format(input);
  EXPECT_EQ(Format(once), once) << "not idempotent for input: " << testing::PrintToString(std::string(input));
  auto before = Tokenize(input, "in");
  if (!before.ok()) return;
  auto after = Tokenize(once, "in");
  ASSERT_TRUE(after.ok()) << "formatted text does not lex: " << after.error().message()
                          << "\ninput: " << testing::PrintToString(std::string(input))
                          << "\nformatted: " << testing::PrintToString(once);
  EXPECT_EQ(tokenSummary(*after), tokenSummary(*before))
      << "input: " << testing::PrintToString(std::string(input))
      << "\nformatted: " << testing::PrintToString(once);
}

}  // namespace ferni::ferniconfig::voviridod
