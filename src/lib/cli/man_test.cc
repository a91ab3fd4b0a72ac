/*
 * Runs GenManTree over the small command tree from MakeTestTree and checks the man pages it leaves
 * on disk. The fixture gives each test its own temporary directory, so a listing holds only what
 * that test generated. The tests look at file names and mode, then at the roff text of chosen
 * pages, and at last let groff judge every page. An Error that converts to true means failure, so
 * success is asserted with ASSERT_FALSE.
 */
#include "lib/cli/man.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "lib/base/files.h"
#include "lib/cli/test_tree.h"

namespace ferni::lib::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "man_test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable string, and dir_ can take the name
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::string& name) { return ReadFile(dir_ + "/" + name, 1 << 20).value(); }

  std::string dir_;
  std::unique_ptr<Command> root_ = MakeTestTree();
  ManHeader header_{"Prog", "8", "", "", ""};
};

TEST_F(ManTest, OnePagePerAvailableCommand) {
  ASSERT_FALSE(GenManTree(*root_, header_, dir_, "-"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory order is unspecified while ElementsAre compares in order. '-' sorts before '.',
  // which puts prog-storage-export.8 ahead of prog-storage.8 and prog.8 last.
  std::sort(names.begin(), names.end());
  // The help command gets none.
  EXPECT_THAT(names, ElementsAre("prog-completion.8", "prog-fmt.8", "prog-run.8", "prog-storage-export.8",
                                 "prog-storage.8", "prog.8"));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/prog.8").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // page must have mode 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A second run truncates and rewrites.
  ASSERT_FALSE(GenManTree(*root_, header_, dir_, "_"));
  EXPECT_EQ(read("prog_storage_export.8"), GenManPage(*root_->find(std::vector<std::string>{"storage", "export"}).cmd,
                                                     header_, "_"));
  // The target directory has to exist already; a missing one is reported as an error.
  EXPECT_TRUE(GenManTree(*root_, header_, dir_ + "/missing", "-"));
}

TEST_F(ManTest, PageContent) {
  ASSERT_FALSE(GenManTree(*root_, header_, dir_, "-"));
  const std::string run = read("prog-run.8");
  EXPECT_THAT(run, HasSubstr(".TH \"Prog\" \"8\" \"\" \"\" \"\"\n"));
  EXPECT_THAT(run, HasSubstr(".SH NAME\nprog-run \\- Runs the server\n"));
  EXPECT_THAT(run, HasSubstr(".SH SYNOPSIS\n\\fBprog run [--config <path>] [flags]\\fP\n"));
  EXPECT_THAT(run, HasSubstr(".TP\n\\fB\\-c\\fP, \\fB\\-\\-config\\fP=\\fIstring\\fP\nConfiguration file\n"));
  EXPECT_THAT(run, HasSubstr("\\fB\\-\\-adapter\\fP=\\fIstring\\fP\nName of config adapter (default \"json\")\n"));
  EXPECT_THAT(run, HasSubstr("\\fB\\-w\\fP, \\fB\\-\\-watch\\fP\nWatch [config] for changes\n"));
  EXPECT_THAT(run, HasSubstr(".SH SEE ALSO\n\\fBprog\\fP(8)\n"));

  // In the description a blank line becomes .PP, \& shields the leading dot, and the backslash
  // turns into \e, so "\eslashes" is \e followed by "slashes".
  const std::string root = read("prog.8");
  // Paragraphs, and text that roff would otherwise take for requests or escapes.
  EXPECT_THAT(root, HasSubstr(".SH DESCRIPTION\nProg serves.\n.PP\n\\&.dots and back\\eslashes are text.\n"));
  EXPECT_THAT(root, HasSubstr(".SH EXAMPLE\n.PP\n.nf\n.RS\n  $ prog run\n  $ prog stop\n.RE\n.fi\n"));
  // The tree adds run first and completion last, so this expects sorted names, with a comma after
  // all but the final one.
  EXPECT_THAT(root, HasSubstr(".SH SEE ALSO\n\\fBprog-completion\\fP(8),\n\\fBprog-fmt\\fP(8),\n"
                              "\\fBprog-run\\fP(8),\n\\fBprog-storage\\fP(8)\n"));
  EXPECT_THAT(root, Not(HasSubstr("prog-help")));

  const std::string storage = read("prog-storage.8");
  EXPECT_THAT(storage, HasSubstr(".SH SYNOPSIS\n\\fBprog storage [command]\\fP\n"));
  EXPECT_THAT(storage, HasSubstr(".SH SEE ALSO\n\\fBprog\\fP(8),\n\\fBprog-storage-export\\fP(8)\n"));
}

TEST_F(ManTest, PagesRenderWithoutWarnings) {
  if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff not installed";
  ASSERT_FALSE(GenManTree(*root_, header_, dir_, "-"));
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    // -z drops the formatted page and 2>&1 sends diagnostics into the pipe, so any output is a
    // complaint.
    std::string cmd = "groff -man -Tutf8 -ww -z " + e.path().string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << e.path();
    EXPECT_EQ(output, "") << e.path();
  }
}

}  // namespace
}  // namespace ferni::lib::cli
