// The formatter's two promises, checked on any input: formatting formatted
// text changes nothing, and formatted text lexes to the same tokens, but for
// the braces it detaches from the end of a word.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ferniconfig/voviridod/formatter.h"
#include "ferniconfig/voviridod/lexer.h"

namespace ferni::ferniconfig::voviridod {

// The tokens as text. A bare word ending in unescaped "{" counts as the word
// and that many braces: formatting detaches them, which is the one change of
// tokens it makes.
inline std::string tokenSummary(const std::vector<Token>& tokens) {
  std::string out;
  auto add = [&out](char32_t quoted, std::string_view text) {
    out += std::to_string(static_cast<int>(quoted));
    out += '[';
    out += text;
    out += "] ";
  };
  for (const Token& t : tokens) {
    std::string_view text = t.text;
    size_t braces = 0;
    if (t.was_quoted == kBare && !text.starts_with("<<") && text.find('#') == std::string_view::npos) {
      while (braces < text.size() && text[text.size() - 1 - braces] == '{') braces++;
      size_t backslashes = 0;
      while (braces > 0 && braces + backslashes < text.size() &&
             text[text.size() - 1 - braces - backslashes] == '\\')
        backslashes++;
      if (backslashes % 2 == 1) braces--;
    }
    std::string_view word = text.substr(0, text.size() - braces);
    if (!word.empty()) add(t.was_quoted, word);
    for (size_t i = 0; i < braces; i++) add(kBare, "{");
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
