// libFuzzer target: lexer, parser and formatter on arbitrary bytes. Besides
// crashes and hangs it checks the formatter's promises: formatting is
// idempotent, and formatted text lexes to the same tokens but for where
// opening braces stand.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferniconfig/voviridod/formatter.h"
#include "ferniconfig/voviridod/lexer.h"
#include "ferniconfig/voviridod/log.h"
#include "ferniconfig/voviridod/parser.h"

using namespace ferni::ferniconfig::voviridod;

namespace {

// The tokens as the formatter must keep them. Braces outside quotes are
// layout to it: it detaches a "{" glued to the end of a word ("a{" becomes
// "a {"), splits "{{", and moves a "}" that follows text to a line of its
// own. So unquoted tokens are cut at their braces, and runs of braces are
// compared as runs, wherever the white space between them fell.
std::vector<std::pair<std::string, char>> braceRuns(const std::vector<Token>& tokens) {
  std::vector<std::pair<std::string, char>> out;  // (text, 'q'uoted, 'w'ord or 'b'races)
  for (const Token& t : tokens) {
    if (t.was_quoted) {
      out.emplace_back(t.text, 'q');
      continue;
    }
    bool new_word = true;
    for (char c : t.text) {
      const char kind = c == '{' || c == '}' ? 'b' : 'w';
      if (kind == 'b' && !out.empty() && out.back().second == 'b') {
        out.back().first += c;
      } else if (kind == 'w' && !new_word) {
        out.back().first += c;
      } else {
        out.emplace_back(std::string(1, c), kind);
      }
      new_word = kind == 'b';
    }
  }
  return out;
}

bool sameTokens(const std::vector<Token>& a, const std::vector<Token>& b) { return braceRuns(a) == braceRuns(b); }

// Both token lists, for the report of a broken promise.
void printTokens(const char* label, const std::vector<Token>& tokens) {
  std::fprintf(stderr, "%s:", label);
  for (const Token& t : tokens) std::fprintf(stderr, " [%s%s]", t.was_quoted ? "q:" : "", t.text.c_str());
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetWarningLogger([](std::string_view, std::string_view, std::span<const LogField>) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Keep imports away from the file system: without slashes every pattern is
  // relative to a directory that does not exist.
  std::string no_paths(input);
  std::replace(no_paths.begin(), no_paths.end(), '/', '_');
  (void)Parse("/nonexistent/Voviridod", no_paths);

  const std::string once = Format(input);
  if (Format(once) != once) std::abort();
  auto before = Tokenize(input, "fuzz");
  if (before.ok()) {
    auto after = Tokenize(once, "fuzz");
    if (!after.ok()) std::abort();
    if (!sameTokens(*before, *after)) {
      printTokens("input", *before);
      printTokens("formatted", *after);
      std::abort();
    }
  }
  return 0;
}
