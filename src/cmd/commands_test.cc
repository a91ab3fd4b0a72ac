/*
 * Exercises registration, flag access and the path from a command's result to the process's exit
 * status, then inspects the real command tree. Registration checks run in child processes, since a
 * rejected command stops the process and an accepted one would stay in the shared registry. The
 * result test builds a small tree of its own and swaps the default logger, so it can tell what was
 * logged from what the tree printed.
 */
#include "cmd/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/entry.h"
#include "ferni/build_info.h"
#include "lib/log/default_logger.h"
#include "lib/log/test_util.h"

namespace ferni::cmd {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;

// A command that passes registration as long as its name is valid and free; tests then blank
// fields to provoke a given check.
Command named(std::string name) {
  Command c;
  c.name = std::move(name);
  c.short_text = "does things";
  c.func = [](const Flags&) { return CommandResult{}; };
  return c;
}

TEST(RegisterCommandDeathTest, ChecksNamesAndFields) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests start the runtime's threads
  for (const char* good : {"a", "7", "list-modules2", "x-y-z"}) {
    // The exit is needed because EXPECT_EXIT fails when the statement merely returns. The
    // registration happens in the child, so the parent's registry does not change.
    EXPECT_EXIT(
        {
          RegisterCommand(named(good));
          std::exit(0);
        },
        ExitedWithCode(0), "")
        << good;
  }
  for (const char* bad : {"-x", "x-", "a--b", "Run", "a b"})
    EXPECT_DEATH(RegisterCommand(named(bad)), "invalid command name") << bad;
  EXPECT_DEATH(RegisterCommand(named("")), "command name is required");
  // Registered by the built-in table already.
  EXPECT_DEATH(RegisterCommand(named("fmt")), "command already registered: fmt");

  Command no_func = named("nofunc");
  no_func.func = nullptr;
  no_func.short_text.clear();  // the function check comes first
  EXPECT_DEATH(RegisterCommand(no_func), "command function missing");
  Command no_short = named("noshort");
  no_short.short_text.clear();
  EXPECT_DEATH(RegisterCommand(no_short), "command short string is required");

  // With tree_func set, a missing func is accepted.
  Command tree_only = named("treeonly");
  tree_only.func = nullptr;
  tree_only.tree_func = [](lib::cli::Command&) {};
  EXPECT_EXIT(
      {
        RegisterCommand(tree_only);
        std::exit(0);
      },
      ExitedWithCode(0), "");
}

// Command results through the wrapper, the tree and the exit status.
TEST(WrapCommandFuncForTreeTest, ExitStatusAndErrorsReportedOnce) {
  auto log_out = std::make_shared<lib::log::MemoryWriter>();
  // The old logger is kept so that it can be put back at the end; otherwise later tests would log
  // into this writer.
  lib::log::Logger previous = lib::log::ReplaceDefaultLogger(lib::log::Logger(lib::log::NewTestCore(log_out)));

  struct Case {
    int code;
    const char* err;
    int status;
    std::string printed;  // by the tree on standard error
    size_t log_entries;
  };
  // With code 3 and "boom", the wrapper logs boom, silences the tree and returns an exitError, so
  // nothing is printed and the status is 3. Without an error nothing is logged, and the tree
  // prints the text that exitError made from the code.
  const Case cases[] = {
      {0, nullptr, 0, "", 0},
      {1, nullptr, 1, "Error: exiting with status 1\n", 0},  // a failure code never exits 0
      {1, "boom", 1, "", 1},
      {3, "boom", 3, "", 1},
      {3, nullptr, 3, "Error: exiting with status 3\n", 0},
  };
  for (const Case& c : cases) {
    lib::cli::Command root("ferni");
    root.silence_usage = true;
    std::ostringstream out, err;
    root.setOut(&out);
    root.setErr(&err);
    Command cmd = named("x");
    cmd.func = [&c](const Flags&) { return CommandResult{c.code, c.err ? Error(c.err) : Error()}; };
    root.addCommand(commandToNode(cmd));
    // The writer is shared by the cases, so entries of the previous one have to go before
    // counting.
    log_out->clear();
    int status = exitStatus(root.execute(std::vector<std::string>{"x"}));
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(err.str(), c.printed) << c.code;
    EXPECT_EQ(log_out->lines().size(), c.log_entries) << c.code;
    if (c.log_entries) {
      EXPECT_EQ(log_out->lines()[0], R"({"level":"error","msg":"boom"})");
    }
  }
  lib::log::ReplaceDefaultLogger(previous);
}

TEST(FlagsTest, Accessors) {
  lib::cli::FlagSet set;
  set.String("text", 0, "", "");
  set.Bool("on", 0, false, "");
  set.Int("n", 0, 0, "");
  set.StringList("list", 0, {}, "");
  Flags flags(set);
  struct Case {
    std::vector<std::string> args;
    bool on;
    int64_t n;
  };
  // The prefix chooses the base: 0x10 is 16, -0b11 is -3 and 017 is octal 15. The last case omits
  // --n right after 017 was parsed and expects 0, so parsing has to start from the defaults again.
  const Case cases[] = {
      {{"--on=false", "--n=0x10"}, false, 16},
      {{"--on=0", "--n=-0b11"}, false, -3},
      {{"--on=T", "--n=017"}, true, 15},
      {{"--on"}, true, 0},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(set.parse(c.args));
    EXPECT_EQ(flags.Bool("on"), c.on);
    EXPECT_EQ(flags.Int("n"), c.n);
  }
  ASSERT_FALSE(set.parse(std::vector<std::string>{"--text=0x10", "--list", "a.env,b.env", "--list", "c.env", "pos"}));
  // Int parses the flag's text whatever type the flag was defined with, so a string flag holding
  // 0x10 reads as 16.
  EXPECT_EQ(flags.Int("text"), 16);
  EXPECT_FALSE(flags.Bool("text"));  // not a boolean: false
  // Commas split one occurrence into items, and a repeated flag appends to the list instead of
  // replacing it.
  EXPECT_EQ(flags.GetStringSlice("list").value(), (std::vector<std::string>{"a.env", "b.env", "c.env"}));
  EXPECT_EQ(flags.Args(), std::vector<std::string>{"pos"});
  EXPECT_EQ(flags.Arg(1), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(flags.String("nope"), "flag accessed but not defined: nope");
}

// A leading v is dropped from the version. An empty prefix differs from an absent one: its
// separating space remains.
TEST(UserAgentTest, Forms) {
  EXPECT_EQ(userAgentText("v1.4.2", std::nullopt), "Ferni/1.4.2");
  EXPECT_EQ(userAgentText("1.4.2", std::nullopt), "Ferni/1.4.2");
  EXPECT_EQ(userAgentText("v1.4.2", "x"), "x Ferni/1.4.2");
  EXPECT_EQ(userAgentText("v1.4.2", ""), " Ferni/1.4.2");
}

TEST(RootCommandTest, TreeTemplatesAndUseLines) {
  std::unique_ptr<lib::cli::Command> root = rootCommandFactory().Build();
  std::ostringstream out;
  root->setOut(&out);
  EXPECT_EQ(root->name(), "ferni");
  EXPECT_TRUE(root->silence_usage);

  // execute returns an Error, so EXPECT_FALSE here means that the command succeeded.
  EXPECT_FALSE(root->execute(std::vector<std::string>{"--version"}));
  EXPECT_EQ(out.str(), Version().full + "\n");

  // The stream still holds the version line, which would spoil the checks on the help text.
  out.str("");
  EXPECT_FALSE(root->execute(std::vector<std::string>{"fmt", "--help"}));
  EXPECT_THAT(out.str(), HasSubstr("\nUsage:\n  ferni fmt [--overwrite] [--diff] [<path>] [flags]\n"));
  EXPECT_THAT(out.str(), HasSubstr("\n\nFull documentation is available at:\nhttps://"));
  EXPECT_TRUE(out.str().ends_with("/docs/command-line\n"));

  lib::cli::Command* version = root->find(std::vector<std::string>{"version"}).cmd;
  EXPECT_EQ(version->use, "version ");  // an empty usage still gets its space
  EXPECT_EQ(version->useLine(), "ferni version [flags]");
  lib::cli::Command* completion = root->find(std::vector<std::string>{"completion"}).cmd;
  // Compared in full, so a trailing [flags] like the one in the version line would fail here.
  EXPECT_EQ(completion->useLine(), "ferni completion [bash|zsh|fish|powershell]");
}

}  // namespace
}  // namespace ferni::cmd
