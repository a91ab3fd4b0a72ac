// Import statements: "import <pattern|snippet> [args...] [{ block }]" splices
// the tokens of a snippet or of files into the token stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/fs/os_fs.h"
#include "ferniconfig/voviridod/import_args.h"
#include "ferniconfig/voviridod/log.h"
#include "ferniconfig/voviridod/parser_impl.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// An imported file larger than this is refused.
constexpr size_t kMaxImportFileSize = 64 << 20;

lib::Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return lib::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return lib::SysErrorFromErrno("getwd");
  return lib::PathJoin(buf, path);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // A bare name yields ".", and the separate case for "/a" keeps the root from becoming an empty
  // string.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

size_t countOf(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// Reads a whole file for import; errors are the messages of the statement.
struct FileRead {
  std::string content;
  lib::Error error;
  bool read_failed = false;  // the error came from reading, not opening
};

// Returns the content or sets error; after a failed read, content may still hold the part read so
// far, so callers must check error first. read_failed selects between the two messages of
// doSingleImport.
FileRead readImportFile(const std::string& path) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = lib::SysErrorFromErrno("open", path);
    return r;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    r.error = lib::SysErrorFromErrno("stat", path);
  } else if (S_ISDIR(st.st_mode)) {
    r.error = lib::Error("is a directory");
  } else {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.error = lib::SysErrorFromErrno("read", path);
        r.read_failed = true;
        break;
      }
      if (n == 0) break;
      // The limit is tested before appending, so content stays within 64 MiB even if the file
      // grows while it is being read.
      if (r.content.size() + static_cast<size_t>(n) > kMaxImportFileSize) {
        r.error = lib::SysError("read", path, EFBIG);
        r.read_failed = true;
        break;
      }
      r.content.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return r;
}

// The map from the first word of each line of an import's block to the rest
// of that line and the block it opens.
using BlockMapping = std::map<std::string, std::vector<Token>, std::less<>>;

}  // namespace

// Expands the import statement under the cursor in place: it collects the arguments and the block,
// gathers the imported tokens, checks the graph for a loop, rewrites placeholders and splices the
// result in. On success the cursor stands where "import" stood, so the caller must look at that
// position again, because the first spliced token may be another import. nesting is the brace
// depth of the statement, and 0 lets the imported tokens define snippets.
lib::Error Parser::doImport(int nesting) {
  // This counter lives in the shared state and is not lowered when an import ends, so it bounds
  // the total number of expansions, not their depth.
  if (++state_->imports > kMaxImports) return d_.Errf("more than %d imports to expand", kMaxImports);
  const int statement_start = d_.cursor_;
  if (!d_.NextArg()) return d_.ArgErr();
  const std::string pattern = d_.Val();
  if (pattern.empty()) return d_.Err("Import requires a non-empty filepath");
  const std::vector<std::string> args = d_.RemainingArgs();

  std::vector<Token> block_tokens;
  for (const int level = d_.Nesting(); d_.NextBlock(level);) block_tokens.push_back(d_.Token());
  const int statement_end = d_.cursor_;

  BlockMapping block_mapping;
  if (!block_tokens.empty()) {
    Dispenser bd(block_tokens);
    while (bd.Next()) {
      if (bd.current().IsOpenBrace()) return d_.Err("anonymous blocks are not supported");
      std::string key = bd.Val();
      std::vector<Token> value = bd.RemainingArgsAsTokens();
      for (const int level = bd.Nesting(); bd.NextBlock(level);) value.push_back(bd.Token());
      // A repeated first word replaces the earlier entry, so the last line with that word wins.
      block_mapping[std::move(key)] = std::move(value);
    }
  }

  // The source: a snippet of that name, else the files the pattern names.
  std::vector<Token> imported;
  std::vector<std::string> nodes;
  // Snippets are looked up first, so a snippet hides a file of the same name.
  if (auto snippet = state_->snippets.find(pattern); snippet != state_->snippets.end()) {
    imported = snippet->second;
    // An empty snippet has no front token to take a name from. It adds no node, and without tokens
    // it cannot continue a loop either.
    if (!imported.empty()) nodes.push_back(imported.front().file + ":" + imported.front().snippet_name);
  } else {
    auto abs_file = absolutePath(d_.File());
    if (!abs_file.ok()) return d_.Errf("Failed to get absolute path of file: %s: %v", d_.File(), abs_file.error());
    // A relative pattern starts from the directory of the file that holds the statement, not from
    // the working directory: "b.conf" imported by /x/sub/a.conf means /x/sub/b.conf.
    const std::string glob_pattern =
        pattern.starts_with('/') ? pattern : lib::PathJoin(directoryOf(*abs_file), pattern);
    // One '*' together with one '?' is allowed. A lone '[' gets past this test and is left for
    // Glob to judge.
    if (countOf(glob_pattern, '*') > 1 || countOf(glob_pattern, '?') > 1 ||
        (lib::Contains(glob_pattern, "[") && lib::Contains(glob_pattern, "]"))) {
      return d_.Errf("Glob pattern may only contain one wildcard (*), but has others: %s", glob_pattern);
    }
    auto matches = lib::fs::OsFS().Glob(glob_pattern);
    if (!matches.ok()) return d_.Errf("Failed to use import pattern %s: %v", pattern, matches.error());
    if (matches->empty()) {
      // A literal path has to exist, while a wildcard that matches nothing only causes a warning.
      // The stat call separates a missing file from other failures, such as a directory that may
      // not be searched.
      if (glob_pattern.find_first_of("*?[]") == std::string::npos) {
        struct stat st;
        if (::stat(glob_pattern.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR) {
          return d_.Errf("Failed to import file %s: %v", pattern, lib::SysErrorFromErrno("stat", glob_pattern));
        }
        return d_.Errf("File to import not found: %s", pattern);
      }
      const LogField fields[] = {{"pattern", pattern}};
      logWarning("", "No files matching import glob pattern", fields);
    }
    // A leading '*' would also pick up dot files, so those are dropped. A pattern such as ".*"
    // names them openly and keeps them.
    if (lastElement(glob_pattern).starts_with('*')) {
      std::erase_if(*matches, [](const std::string& m) { return lastElement(m).starts_with('.'); });
    }
    for (const std::string& match : *matches) {
      auto tokens = doSingleImport(match);
      if (!tokens.ok()) return tokens.error();
      imported.insert(imported.end(), std::make_move_iterator(tokens->begin()),
                      std::make_move_iterator(tokens->end()));
    }
    nodes = std::move(*matches);
  }

  // Refuse an import that closes a loop.
  const Token& last = d_.current();
  // This name must have the same "file:snippet" form as the nodes of imported snippets above, or a
  // snippet that imports itself would go unnoticed.
  std::string importing = last.file;
  if (!last.snippet_name.empty()) importing += ":" + last.snippet_name;
  ImportGraph& graph = state_->graph;
  graph.addNode(importing);
  graph.addNodes(nodes);
  // A refused import takes its nodes out of the graph again, together with their edges. The error
  // is returned as it is, without the position that Err and Errf add.
  if (lib::Error err = graph.addEdges(importing, nodes)) {
    graph.removeNodes(nodes);
    return err;
  }

  // Rewrite the imported tokens: chain entry, block and argument placeholders.
  const std::string entry_plain = lib::Sprintf("%s:%d (import)", last.file, last.line);
  const std::string entry_prefix = lib::Sprintf("%s:%d (import ", last.file, last.line);
  std::vector<Token> emitted;
  emitted.reserve(imported.size());
  // Tokens of one file or snippet share their chain, and so their new one.
  ImportChain chain_source, chain;
  std::string chain_snippet;
  bool have_chain = false;
  int local_nesting = nesting;
  bool maybe_snippet_name = false;
  bool in_snippet_definition = false;
  int index = 0;  // position in the line, at the top level
  for (const Token& t : imported) {
    // have_chain matters for the first token: freshly read tokens can have an empty chain and no
    // snippet name, which equals the initial chain_source and chain_snippet, and the new entry
    // would be skipped.
    if (!have_chain || !t.imports.sameAs(chain_source) || t.snippet_name != chain_snippet) {
      chain_source = chain = t.imports;
      chain_snippet = t.snippet_name;
      chain.push_back(t.snippet_name.empty() ? entry_plain : entry_prefix + t.snippet_name + ")");
      have_chain = true;
    }
    Token copy = t;
    copy.imports = chain;

    // Finds snippet definitions among the imported tokens: "(name)" first on a top-level line,
    // then "{" at index 1. Their placeholders must survive this import, because they belong to
    // later imports of that snippet. Importing a file that defines (s) with "{args[0]}" keeps the
    // placeholder until "import s a" supplies the value.
    if (!in_snippet_definition && local_nesting == 0) {
      if (emitted.empty() || isNextOnNewLine(emitted.back(), copy)) index = 0;
      else index++;
      if (index == 0 && t.text.size() >= 3 && t.text.starts_with('(') && t.text.ends_with(')'))
        maybe_snippet_name = true;
    }
    if (t.IsOpenBrace()) {
      if (index == 1 && maybe_snippet_name && local_nesting == 0) {
        in_snippet_definition = true;
        maybe_snippet_name = false;
      }
      local_nesting++;
    } else if (t.IsCloseBrace()) {
      // Depth 1 is the definition's own closing brace; deeper braces leave the flag set.
      if (local_nesting == 1) in_snippet_definition = false;
      local_nesting--;
    }

    // The block's tokens go in unchanged, with their own file, line and chain. Without a block the
    // placeholder disappears.
    if (t.text == "{block}") {
      if (in_snippet_definition) emitted.push_back(std::move(copy));
      else emitted.insert(emitted.end(), block_tokens.begin(), block_tokens.end());
    } else if (t.text.starts_with("{blocks.") && t.text.ends_with('}')) {
      if (in_snippet_definition) {
        // "{blocks." takes 8 characters and the final brace 1, so "{blocks.k}" looks up "k". A
        // name the block does not have leaves no token behind.
        emitted.push_back(std::move(copy));
      } else if (auto it = block_mapping.find(std::string_view(t.text).substr(8, t.text.size() - 9));
                 it != block_mapping.end()) {
        emitted.insert(emitted.end(), it->second.begin(), it->second.end());
      }
    } else if (in_snippet_definition) {
      emitted.push_back(std::move(copy));
    } else if (VariadicRange range = parseVariadic(copy, args.size()); range.found) {
      // The new tokens copy the placeholder's file, line and chain, and take the argument as it
      // is, without a further search for placeholders in it.
      for (size_t i = range.start; i < range.end; i++) {
        Token arg = copy;
        arg.text = args[i];
        emitted.push_back(std::move(arg));
      }
    } else {
      copy.text = replaceArgs(copy.text, args);
      emitted.push_back(std::move(copy));
    }
    // Checked inside the loop because each {block} or range can add many tokens, so the output has
    // to be stopped while it grows.
    if (emitted.size() > kMaxTokens) return d_.Errf("import expands to more than %d tokens", kMaxTokens);
  }

  // Splice: the statement, from "import" through its block, becomes the
  // tokens. What follows the statement waits among the upcoming tokens, so
  // only the statement and the imported tokens move.
  std::vector<Token>& tokens = d_.tokens_;
  std::vector<Token>& upcoming = d_.upcoming_;
  const size_t start = static_cast<size_t>(statement_start);
  const size_t end = static_cast<size_t>(statement_end) + 1;
  if (tokens.size() - (end - start) + upcoming.size() + emitted.size() > kMaxTokens) {
    return d_.Errf("import expands to more than %d tokens", kMaxTokens);
  }
  // upcoming is a stack whose back is the next token, hence the two reversed pushes: first what
  // follows the statement, then the emitted tokens. With "r a" emitted before "}", it ends as "} a
  // r", and r comes off first.
  while (tokens.size() > end) {
    upcoming.push_back(std::move(tokens.back()));
    tokens.pop_back();
  }
  tokens.resize(start);
  for (auto it = emitted.rbegin(); it != emitted.rend(); ++it) upcoming.push_back(std::move(*it));
  d_.cursor_ = statement_start;
  d_.pullNext();
  return {};
}

lib::Result<std::vector<Token>> Parser::doSingleImport(const std::string& path) const {
  FileRead file = readImportFile(path);
  if (file.error) {
    if (file.read_failed) return d_.Errf("Could not read imported file %s: %v", path, file.error);
    return d_.Errf("Could not import %s: %v", path, file.error);
  }
  // A blank file is no error: it gives no tokens, and the import simply vanishes.
  if (lib::TrimSpace(file.content).empty()) {
    const LogField fields[] = {{"file", path}};
    logWarning("", "Import file is empty", fields);
    return std::vector<Token>{};
  }
  auto tokens = allTokens(path, file.content);
  if (!tokens.ok()) return d_.Errf("Could not read tokens while importing %s: %v", path, tokens.error());
  auto abs = absolutePath(path);
  if (!abs.ok()) return d_.Errf("Failed to get absolute path of file: %s: %v", path, abs.error());
  // The absolute path is what nested imports resolve against, and it also appears in chain entries
  // and as the importing node in the graph.
  for (Token& t : *tokens) t.file = *abs;
  return tokens;
}

// Expands imports inside a token list that is handled apart from the main stream. The inner parser
// shares state_, so snippets, the graph and the import counter carry over and the limits still
// hold.
lib::Result<std::vector<Token>> Parser::expandImportsInBlock(std::vector<Token> tokens) {
  Parser inner(std::move(tokens), state_);
  while (inner.d_.Next()) {
    if (inner.d_.Val() == "import" && inner.d_.isNewLine()) {
      if (lib::Error err = inner.doImport(1)) return err;
      // doImport leaves the cursor on the first spliced token, so one step back makes Next visit
      // it and expand an import found there.
      inner.d_.stepBack();
    }
  }
  std::vector<Token>& expanded = inner.d_.tokens_;
  std::vector<Token>& upcoming = inner.d_.upcoming_;
  // Tokens still waiting are appended from the back of the stack, which is their reading order.
  while (!upcoming.empty()) {
    expanded.push_back(std::move(upcoming.back()));
    upcoming.pop_back();
  }
  // expanded is a reference to a member of inner, so without the explicit move the whole vector
  // would be copied.
  return std::move(expanded);
}

}  // namespace ferni::ferniconfig::voviridod
