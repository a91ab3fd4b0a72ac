// libFuzzer target: lexer, parser and formatter on arbitrary bytes. Besides
// crashes and hangs it checks the formatter's promises: formatting is
// idempotent, and formatted text lexes to the same tokens.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ferniconfig/voviridod/formatter.h"
#include "ferniconfig/voviridod/lexer.h"
#include "ferniconfig/voviridod/log.h"
#include "ferniconfig/voviridod/parser.h"

using namespace ferni::ferniconfig::voviridod;

namespace {

bool sameTokens(const std::vector<Token>& a, const std::vector<Token>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].text != b[i].text || a[i].was_quoted != b[i].was_quoted) return false;
  }
  return true;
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
    if (!after.ok() || !sameTokens(*before, *after)) std::abort();
  }
  return 0;
}
