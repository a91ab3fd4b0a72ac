/*
 * Runs the parser on small configurations that import files from a temporary directory or snippets
 * from the text itself. The fixture creates the directory and records warnings for each test, and
 * segmentsText turns the parsed blocks into one string, so most tests compare that string, an
 * error message or the warnings. The main text is passed directly to Parse; only its path lies in
 * the directory, which makes relative imports resolve there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ferniconfig/voviridod/format_property_test.h"
#include "ferniconfig/voviridod/log.h"
#include "ferniconfig/voviridod/parser.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// Writes one line per block: each key followed by a space, then "|" before each segment and a
// space before each token. A site with the segments "one" and "two" becomes "site | one| two".
std::string segmentsText(const std::vector<ServerBlock>& blocks) {
  std::string out;
  for (const ServerBlock& b : blocks) {
    for (const std::string& k : b.GetKeysText()) out += k + " ";
    for (const Segment& seg : b.segments) {
      out += "|";
      for (const Token& t : seg.tokens) out += " " + t.text;
    }
    out += "\n";
  }
  return out;
}

// A directory of files to import, and the warnings logged while parsing.
class ImportTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vovimport.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SetWarningLogger([this](std::string_view logger, std::string_view message, std::span<const LogField> fields) {
      std::string w = std::string(logger) + ": " + std::string(message);
      for (const LogField& f : fields) {
        // Only string fields are recorded. The import_chain field of variadic warnings holds a
        // list and is therefore absent from the expected texts.
        if (const auto* s = std::get_if<std::string>(&f.value)) w += " " + f.key + "=" + *s;
      }
      warnings_.push_back(w);
    });
  }
  void TearDown() override {
    // The logger captures this fixture, so it must be removed before the object goes away.
    SetWarningLogger(nullptr);
    std::filesystem::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& content) {
    std::filesystem::path p = std::filesystem::path(dir_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  ParseResult parse(const std::string& main) {
    // Each main text is also run through the formatter checks, so a new case here has to satisfy
    // those too.
    ExpectFormatProperties(main);
    return Parse(path("Voviridod"), main);
  }
  std::string parseOK(const std::string& main) {
    ParseResult r = parse(main);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    return segmentsText(r.blocks);
  }
  std::string parseErr(const std::string& main) {
    ParseResult r = parse(main);
    EXPECT_FALSE(r.error.ok());
    return r.error.message();
  }

  std::string dir_;
  std::vector<std::string> warnings_;
};

TEST_F(ImportTest, FilesRelativeToTheImportingFile) {
  write("sub/a.conf", "dir1 x\nimport b.conf");
  write("sub/b.conf", "dir2 y");
  ParseResult r = parse("site {\n\timport sub/a.conf\n}");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(segmentsText(r.blocks), "site | dir1 x| dir2 y\n");
  const Token& dir1 = r.blocks[0].segments[0].tokens[0];
  EXPECT_EQ(dir1.file, path("sub/a.conf"));
  EXPECT_EQ(dir1.imports.entries(), std::vector<std::string>{path("Voviridod") + ":2 (import)"});
  const Token& dir2 = r.blocks[0].segments[1].tokens[0];
  EXPECT_EQ(dir2.file, path("sub/b.conf"));
  // The chain has a single entry because tokens read from b.conf start with an empty one; the
  // entry names the line in a.conf, not the outer import in the main text.
  EXPECT_EQ(dir2.imports.entries(), std::vector<std::string>{path("sub/a.conf") + ":2 (import)"});
}

TEST_F(ImportTest, TopLevelImportMakesBlocks) {
  write("sites.conf", "a {\n\tx\n}\nb {\n}");
  // Blocks without segments show only their key and the space after it, hence "b " and "c ".
  EXPECT_EQ(parseOK("import sites.conf\nc {\n}"), "a | x\nb \nc \n");
}

TEST_F(ImportTest, Globs) {
  write("conf.d/2.conf", "two");
  write("conf.d/1.conf", "one");
  write("conf.d/.hidden.conf", "hidden");
  write("conf.d/10.txt", "ten");
  // The leading '*' leaves out .hidden.conf, and 10.txt fails on its extension.
  EXPECT_EQ(parseOK("site {\n\timport conf.d/*.conf\n}"), "site | one| two\n");
  EXPECT_EQ(parseOK("site {\n\timport conf.d/?.conf\n}"), "site | one| two\n");
  EXPECT_EQ(parseOK("site {\n\timport " + path("conf.d/1.*") + "\n}"), "site | one\n");
  EXPECT_EQ(parseOK("site {\n\timport none/*.conf\n\tx\n}"), "site | x\n");
  // The text starts with a colon because this warning is logged with an empty logger name. The
  // earlier patterns found files, so it is the only entry.
  EXPECT_EQ(warnings_, std::vector<std::string>{": No files matching import glob pattern pattern=none/*.conf"});
  EXPECT_EQ(parseErr("site {\n\timport */*.conf\n}"),
            "Glob pattern may only contain one wildcard (*), but has others: " + path("*/*.conf") + ", at " +
                path("Voviridod") + ":2");
  // "x[" has no closing bracket, so it passes the wildcard test of doImport and fails in Glob.
  EXPECT_EQ(parseErr("site {\n\timport x[\n}"),
            "Failed to use import pattern x[: syntax error in pattern, at " + path("Voviridod") + ":2");
}

TEST_F(ImportTest, FileErrors) {
  const std::string at = ", at " + path("Voviridod") + ":2";
  EXPECT_EQ(parseErr("site {\n\timport missing.conf\n}"), "File to import not found: missing.conf" + at);
  // Writing sub/x is just a way to create the directory sub, which is then imported as if it were
  // a file.
  write("sub/x", "x");
  EXPECT_EQ(parseErr("site {\n\timport sub\n}"), "Could not import " + path("sub") + ": is a directory" + at);
  write("open.conf", "dir \"open");
  // Two positions are expected: the place in the imported file where reading tokens failed, then
  // the import statement.
  EXPECT_EQ(parseErr("site {\n\timport open.conf\n}"),
            "Could not read tokens while importing " + path("open.conf") + ": unterminated double-quoted string, at " +
                path("open.conf") + ":1" + at);
  write("bad.conf", "dir {}");
  // Here the import itself succeeds and the parser objects to a token later, so the message
  // carries the token's own position and its import chain.
  EXPECT_EQ(parseErr("site {\n\timport bad.conf\n}"), "Unexpected '{}' at end of line, at " + path("bad.conf") +
                                                          ":1 import chain ['" + path("Voviridod") + ":2 (import)']");
  EXPECT_EQ(parseErr("site {\n\timport\n}"),
            "wrong argument count or unexpected line ending after 'import'" + at);
  EXPECT_EQ(parseErr("site {\n\timport \"\"\n}"), "Import requires a non-empty filepath" + at);
}

TEST_F(ImportTest, EmptyFileImportsNothing) {
  write("empty.conf", "  \n\t\n");
  EXPECT_EQ(parseOK("site {\n\timport empty.conf\n\tx\n}"), "site | x\n");
  EXPECT_EQ(warnings_, std::vector<std::string>{": Import file is empty file=" + path("empty.conf")});
}

TEST_F(ImportTest, Cycles) {
  write("self.conf", "import self.conf");
  EXPECT_EQ(parseErr("import self.conf"),
            "a cycle of imports exists between " + path("self.conf") + " and " + path("self.conf"));
  write("a.conf", "import b.conf");
  write("b.conf", "import a.conf");
  // The edges main -> a and a -> b are accepted; b -> a fails because b can already be reached
  // from a. These messages end without a position, as the graph's error is passed on unchanged.
  EXPECT_EQ(parseErr("site {\n\timport a.conf\n}"),
            "a cycle of imports exists between " + path("b.conf") + " and " + path("a.conf"));
  const std::string snippet = path("Voviridod") + ":s";
  EXPECT_EQ(parseErr("(s) {\n\timport s\n}\nsite {\n\timport s\n}"),
            "a cycle of imports exists between " + snippet + " and " + snippet);
}

TEST_F(ImportTest, SnippetArguments) {
  // The import supplies two arguments, so index 2 is out of bounds and "{args[2:1]}" has its start
  // after its end; both stay as written. The "both" line has two placeholders in one token, which
  // must not be taken for a range. The backslash keeps a placeholder from being replaced and is
  // itself dropped.
  const std::string text =
      "(s) {\n"
      "\tr0 {args[0]} {args[1]}\n"
      "\tall {args[:]}\n"
      "\tfrom1 {args[1:]}\n"
      "\toob {args[2]}\n"
      "\tbad {args[2:1]}\n"
      "\tboth {args[0]}:{args[1]}\n"
      "\tescaped \\{args[0]}\n"
      "\told {args.1}\n"
      "}\n"
      "site {\n"
      "\timport s one two\n"
      "}";
  EXPECT_EQ(parseOK(text),
            "site | r0 one two| all one two| from1 two| oob {args[2]}| bad {args[2:1]}| both one:two"
            "| escaped {args[0]}| old two\n");
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "voviridod: Placeholder {args[2]} index is out of bounds, only 2 argument(s) exist",
                           "voviridod: Variadic placeholder {args[2:1]} indices are out of bounds, only 2 "
                           "argument(s) exist file=" +
                               path("Voviridod") + ":6",
                           "voviridod: Variadic placeholder {args[2:1]} must be a token on its own",
                           "voviridod: Placeholder {args.1} deprecated, use {args[1]} instead",
                       }));
}

TEST_F(ImportTest, BlocksPassedToSnippets) {
  // snippets.conf is imported without arguments or a block, so the placeholders inside both
  // definitions have to survive that first import. "{blocks.none}" has no matching line and leaves
  // y without arguments.
  write("snippets.conf", "(s) {\n\tr {args[0]} {block}\n}\n(t) {\n\tx {blocks.k}\n\ty {blocks.none}\n}");
  const std::string text =
      "import snippets.conf\n"
      "site {\n"
      "\timport s a {\n"
      "\t\tinner 1\n"
      "\t}\n"
      "\timport t {\n"
      "\t\tk v1 v2\n"
      "\t}\n"
      "}";
  // The block's tokens keep their own lines, so they make lines of their own.
  EXPECT_EQ(parseOK(text), "site | r a| inner 1| x| v1 v2| y\n");
  EXPECT_EQ(parseErr("import snippets.conf\nsite {\n\timport t {\n\t\t{\n\t\t}\n\t}\n}"),
            "anonymous blocks are not supported, at " + path("Voviridod") + ":5");
}

TEST_F(ImportTest, NamedRouteBodiesExpandImports) {
  // The whole route body is one segment, and the import within it has already been replaced by the
  // snippet's tokens and the passed block.
  EXPECT_EQ(parseOK("(s) {\n\tr {block}\n}\n&(nr) {\n\timport s {\n\t\tinner\n\t}\n}"), "nr | nr { r inner }\n");
}

TEST_F(ImportTest, ExpansionIsBounded) {
  // Snippets importing each other eight times over: wide ones hit the token
  // bound, empty ones the bound on imports.
  std::string line;
  for (int i = 0; i < 64; i++) line += " x";
  std::string wide = "(w0) {\n";
  for (int i = 0; i < 8; i++) wide += "\tx" + line + "\n";
  wide += "}\n";
  std::string empty = "(e0) {\n}\n";
  // Each level imports the one below it eight times, so the number of expansions grows by a factor
  // of 8 per level.
  auto fan = [](std::string& text, const std::string& name, int levels) {
    for (int level = 1; level <= levels; level++) {
      text += "(" + name + std::to_string(level) + ") {\n";
      for (int i = 0; i < 8; i++) text += "\timport " + name + std::to_string(level - 1) + "\n";
      text += "}\n";
    }
  };
  fan(wide, "w", 4);
  fan(empty, "e", 5);
  // w0 holds 8 lines of 65 tokens, 520 in total, and w4 would expand it 8^4 = 4096 times, about
  // 2.1 million tokens.
  EXPECT_TRUE(parseErr(wide + "site {\n\timport w4\n}").starts_with("import expands to more than 262144 tokens, at "));
  // The empty snippets add hardly any tokens, but e5 would need 1 + 8 + 64 + 512 + 4096 + 32768 =
  // 37449 imports, far beyond 10000.
  EXPECT_TRUE(parseErr(empty + "site {\n\timport e5\n}").starts_with("more than 10000 imports to expand, at "));
}

}  // namespace
}  // namespace ferni::ferniconfig::voviridod
