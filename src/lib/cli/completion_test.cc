/*
 * Checks the generated completion scripts against a small command tree. The bash script is run for
 * real: a shell sources it, gets a typed command line and prints the completions it would offer.
 * The zsh, fish and PowerShell scripts are compared as text, and the first two also get a syntax
 * check when their shell is installed. Each test works in its own temporary directory with two
 * known files, so the file names offered are predictable.
 */
#include "lib/cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/cli/completion_internal.h"
#include "lib/cli/test_tree.h"

namespace ferni::lib::cli {
namespace {

using ::testing::HasSubstr;

bool haveShell(const char* name) {
  // command -v exits with 0 when the shell finds the name; its output is discarded.
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Output and exit status of a shell command.
std::pair<std::string, int> runShell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns a wait status, not the plain exit code. The tests compare it with zero, where
  // the two agree.
  return {out, pclose(p)};
}

// Holds a fresh tree and directory for each test, since gtest builds a new fixture object every
// time.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "completion_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and tmpl
    // holds the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // An Error is true when something failed, so ASSERT_FALSE here means the write succeeded.
    ASSERT_FALSE(WriteFile(dir_ + "/a.json", "{}", 0600));
    ASSERT_FALSE(WriteFile(dir_ + "/b.txt", "", 0600));
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // The bash script lies outside dir_, so remove_all does not reach it. For tests that wrote
    // none, removing a file that does not exist is no error.
    std::filesystem::remove(dir_ + ".bash");
  }

  // Fits the generators that take a descriptions argument and turns it on. GenBashCompletion has
  // no such argument, so its tests call it directly.
  std::string script(Error (*gen)(Command&, std::ostream&, bool)) {
    std::ostringstream out;
    EXPECT_FALSE(gen(*root_, out, true));
    return out.str();
  }

  std::string dir_;
  std::unique_ptr<Command> root_ = MakeTestTree();
};

TEST_F(CompletionTest, BashCompletesCommandsFlagsAndFiles) {
  if (!haveShell("bash")) GTEST_SKIP() << "bash not installed";
  std::ostringstream out;
  ASSERT_FALSE(GenBashCompletion(*root_, out));
  const std::string script_path = dir_ + ".bash";  // beside the directory, whose files are completed
  ASSERT_FALSE(WriteFile(script_path, out.str(), 0600));

  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::string expected;            // COMPREPLY sorted, space-separated
  };
  const Case cases[] = {
      {{"prog", ""}, "completion fmt help run storage"},
      {{"prog", "r"}, "run"},
      {{"prog", "-"}, "--help --version -h -v"},
      {{"prog", "run", "--c"}, "--config"},
      {{"prog", "run", "-"}, "--adapter --config --envfile --help --watch -a -c -h -w"},
      {{"prog", "run", "--config", ""}, "a.json b.txt"},
      {{"prog", "run", "-c", "a"}, "a.json"},
      {{"prog", "run", "--envfile", "b"}, "b.txt"},
      {{"prog", "run", "--config", "=", "a"}, "a.json"},  // --config=a, as bash splits it
      {{"prog", "run", "--adapter", ""}, ""},
      {{"prog", "run", "--adapter", "storage", "--w"}, "--watch"},  // a flag value is no command word
      {{"prog", "storage", ""}, "export"},
      {{"prog", "storage", "export", "-o", "a"}, "a.json"},
      {{"prog", "completion", ""}, "bash zsh"},
      {{"prog", "fmt", ""}, "a.json b.txt"},
      {{"prog", "fmt", "--", ""}, "a.json b.txt"},
  };
  for (const Case& c : cases) {
    std::string words;
    // Quoting makes an empty last word arrive as '' instead of vanishing, which would shift the
    // word being completed.
    for (const std::string& w : c.words) words += completion_internal::SingleQuote(w) + " ";
    // The words follow the name "bash", which becomes $0, so $@ holds just them: "prog run --c"
    // gives $# = 3 and COMP_CWORD = 2. The C locale fixes the sort order, with "--help" before
    // "-h". The cd makes compgen -f see the two files of the fixture.
    std::string cmd = "cd " + dir_ + " && bash -c 'source " + script_path +
                      "; COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); " +
                      "_prog; printf \"%s\\n\" \"${COMPREPLY[@]}\" | LC_ALL=C sort' bash " + words + " 2>&1";
    auto [output, status] = runShell(cmd);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(Join(Fields(output), " "), c.expected) << Join(c.words, " ");
  }
}

TEST_F(CompletionTest, ZshSpecs) {
  const std::string s = script(&GenZshCompletion);
  EXPECT_THAT(s, HasSubstr("#compdef prog\n"));
  EXPECT_THAT(s, HasSubstr("'(-c --config)'{-c,--config}'[Configuration file]:file:_files'"));
  EXPECT_THAT(s, HasSubstr("'(-a --adapter)'{-a,--adapter}'[Name of config adapter]:adapter: '"));
  EXPECT_THAT(s, HasSubstr("'*--envfile[Environment file(s) to load]:file:_files'"));
  // The brackets in the usage text need backslashes, or they would end the description of the
  // _arguments entry early.
  EXPECT_THAT(s, HasSubstr("'(-w --watch)'{-w,--watch}'[Watch \\[config\\] for changes]'"));
  EXPECT_THAT(s, HasSubstr("'1:argument:(bash zsh)'"));
  EXPECT_THAT(s, HasSubstr("_prog_storage() {"));
  EXPECT_THAT(s, HasSubstr("'export') _prog_storage_export ;;"));
  EXPECT_THAT(s, HasSubstr("'run:Runs the server'"));
  if (haveShell("zsh")) {
    ASSERT_FALSE(WriteFile(dir_ + "/_prog", s, 0600));
    // The -n option makes zsh parse the file without running it.
    auto [output, status] = runShell("zsh -n " + dir_ + "/_prog 2>&1");
    EXPECT_EQ(status, 0) << output;
  }
}

TEST_F(CompletionTest, FishConditionsOnTheCommandPath) {
  const std::string s = script(&GenFishCompletion);
  EXPECT_THAT(s, HasSubstr("function __prog_command_path\n"));
  EXPECT_THAT(s, HasSubstr("set -l value_flags 'prog run --config' 'prog run -c' 'prog run --adapter'"));
  // Matches up to the newline, so the order of the options and the lack of further ones are
  // checked too.
  EXPECT_THAT(s, HasSubstr("complete -c 'prog' -n 'test (__prog_command_path) = \\'prog run\\'' -s 'c' -l 'config' "
                           "-d 'Configuration file' -r -F\n"));
  EXPECT_THAT(s, HasSubstr("-l 'adapter' -d 'Name of config adapter' -r\n"));
  EXPECT_THAT(s, HasSubstr("-n 'test (__prog_command_path) = \\'prog storage\\'' -a 'export' -d 'Exports storage'\n"));
  EXPECT_THAT(s, HasSubstr("-n 'test (__prog_command_path) = \\'prog fmt\\'' -F\n"));
  if (haveShell("fish")) {
    ASSERT_FALSE(WriteFile(dir_ + "/prog.fish", s, 0600));
    auto [output, status] = runShell("fish -n " + dir_ + "/prog.fish 2>&1");
    EXPECT_EQ(status, 0) << output;
  }
}

TEST_F(CompletionTest, PowerShellTable) {
  const std::string s = script(&GenPowerShellCompletion);
  EXPECT_THAT(s, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'prog' -ScriptBlock {"));
  EXPECT_THAT(s, HasSubstr("'prog storage' = @{\n            Words = @(@{ N = 'export'; D = 'Exports storage' })\n"));
  // Two neighbouring lines in one string show that the long and the short form both get the kind
  // 'path'.
  EXPECT_THAT(s, HasSubstr("'prog run --config' = 'path'\n        'prog run -c' = 'path'\n"));
  EXPECT_THAT(s, HasSubstr("'prog run --adapter' = 'value'\n"));
  EXPECT_THAT(s, HasSubstr("Files = $true"));

  std::ostringstream plain;
  ASSERT_FALSE(GenPowerShellCompletion(*root_, plain, false));
  EXPECT_THAT(plain.str(), HasSubstr("@{ N = 'export'; D = 'export' }"));  // a tooltip may not be empty
}

TEST_F(CompletionTest, FailedOutputIsAnError) {
  std::ostringstream out;
  // The stream is broken before anything is written, so the generator has to report its state, not
  // a failed write of its own.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(GenBashCompletion(*root_, out).message(), "writing completion script: output failed");
}

}  // namespace
}  // namespace ferni::lib::cli
