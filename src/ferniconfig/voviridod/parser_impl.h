// The parser's state, shared by block parsing (parser.cc) and import
// expansion (imports.cc). Not part of the package's interface.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/voviridod/import_graph.h"
#include "ferniconfig/voviridod/parser.h"

namespace ferni::ferniconfig::voviridod {

// Snippets that import each other several times over grow the input
// exponentially; beyond these bounds a parse is refused.
inline constexpr size_t kMaxTokens = size_t{1} << 18;
inline constexpr size_t kMaxImports = 10000;

// What one Parse call shares with the parsers of named-route bodies.
struct ParseState {
  std::map<std::string, std::vector<Token>, std::less<>> snippets;
  ImportGraph graph;
  size_t imports = 0;  // import statements expanded so far
};

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::shared_ptr<ParseState> state)
      : d_(std::move(tokens)), state_(std::move(state)) {}

  ParseResult parseAll();

 private:
  lib::Error parseOne();
  lib::Error begin();
  lib::Error addresses();
  lib::Error blockContents();
  lib::Error directives();
  lib::Error directive();
  lib::Error openCurlyBrace() const;
  lib::Error closeCurlyBrace() const;
  bool valLooksLikeGlobalOptionsAfterImportedSnippets() const;
  bool isNamedRoute() const;
  bool isSnippet() const;
  lib::Result<std::vector<Token>> blockTokens(bool retain_braces);

  // imports.cc
  lib::Error doImport(int nesting);
  lib::Result<std::vector<Token>> doSingleImport(const std::string& path) const;
  lib::Result<std::vector<Token>> expandImportsInBlock(std::vector<Token> tokens);

  Dispenser d_;
  ServerBlock block_;
  bool eof_ = false;
  int nesting_ = 0;
  std::shared_ptr<ParseState> state_;
};

}  // namespace ferni::ferniconfig::voviridod
