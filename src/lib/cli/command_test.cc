/*
 * Drives a small command tree through execute and checks which command ran, what it received and
 * what was printed. The fixture builds the tree, sends output and errors to string streams and
 * gives run, export and completion a hook that records their path and arguments. Usage text is
 * silenced at the root, so errors found by the tree show the short hint unless a test changes
 * that. The streams last as long as the fixture, so text from one run is still there in the next
 * unless the test clears it. A separate test covers a root without subcommands.
 */
#include "lib/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "lib/base/strings.h"

namespace ferni::lib::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small program: prog run | storage export | completion <shell> | fail.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    root.long_text = "\nProg does things.\n\n";
    root.example = "  $ prog run";
    root.version = "1.2.3";
    root.silence_usage = true;
    root.setOut(&out);
    root.setErr(&err);

    auto& run = root.addCommand(std::make_unique<Command>("run [--config <path>]"));
    run.short_text = "Runs it";
    run.flags().String("config", 'c', "", "Configuration file").completeAsPath();
    run.flags().Bool("watch", 'w', false, "Watch the file");
    run.run = record();

    auto& storage = root.addCommand(std::make_unique<Command>("storage"));
    storage.short_text = "Storage commands";
    auto& exp = storage.addCommand(std::make_unique<Command>("export --output <path>"));
    exp.short_text = "Exports";
    exp.flags().String("output", 'o', "", "Output path");
    exp.run = record();

    auto& completion = root.addCommand(std::make_unique<Command>("completion [bash|zsh]"));
    completion.short_text = "Completion script";
    completion.valid_args = {"bash", "zsh"};
    // The count is checked first, so "completion bash zsh" fails on its two arguments although
    // both are valid.
    completion.args = MatchAll({ExactArgs(1), OnlyValidArgs()});
    completion.disable_flags_in_use_line = true;
    completion.run = record();

    // The trailing space matters to UseLines, which checks that it reaches neither the use line
    // nor the name.
    auto& fail = root.addCommand(std::make_unique<Command>("fail "));
    fail.short_text = "Fails";
    // Without this rule a command with no subcommands accepts any arguments, and "fail x" would
    // reach the hook and return "boom" instead of the unknown command error.
    fail.args = NoArgs();
    fail.run = [](Command&, std::span<const std::string>) { return Error("boom"); };
  }

  Command::RunFunc record() {
    return [this](Command& cmd, std::span<const std::string> args) {
      ran = cmd.commandPath();
      ran_args.assign(args.begin(), args.end());
      return Error();
    };
  }

  Error exec(std::vector<std::string> args) { return root.execute(args); }

  Command root{"prog"};
  std::ostringstream out, err;
  std::string ran;
  std::vector<std::string> ran_args;
};

TEST_F(CommandTest, DispatchesToTheNamedCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> positional;
  };
  const Case cases[] = {
      {{"run"}, "prog run", {}},
      {{"run", "-c", "x.json", "extra"}, "prog run", {"extra"}},
      {{"-w", "run"}, "prog run", {}},  // flags before the command word are the command's
      {{"run", "--config", "storage"}, "prog run", {}},  // a flag value is no command word
      {{"storage", "export", "-o", "-"}, "prog storage export", {}},
      {{"completion", "zsh"}, "prog completion", {"zsh"}},
  };
  for (const Case& c : cases) {
    // Cleared so that a case whose command never runs can't pass on the path left by the previous
    // case. ran_args needs no clearing, since the hook's assign replaces it.
    ran.clear();
    EXPECT_FALSE(exec(c.args)) << Join(c.args, " ") << ": " << err.str();
    EXPECT_EQ(ran, c.ran) << Join(c.args, " ");
    EXPECT_EQ(ran_args, c.positional) << Join(c.args, " ");
  }
  // Checked once at the end, since err gathers the output of all the cases.
  EXPECT_EQ(err.str(), "");
}

TEST_F(CommandTest, ReportsErrorsOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string printed;
  };
  // An empty printed text means that only the error line is checked, not what follows it. "run
  // --nope" gets through find, because a flag is no command word, and fails in flag parsing.
  const Case cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"prog\"",
       "Error: unknown command \"nope\" for \"prog\"\nRun 'prog --help' for usage.\n"},
      {{"storage", "nope"}, "unknown command \"nope\" for \"prog storage\"",
       "Error: unknown command \"nope\" for \"prog storage\"\nRun 'prog storage --help' for usage.\n"},
      {{"run", "--nope"}, "unknown flag: --nope", "Error: unknown flag: --nope\nRun 'prog run --help' for usage.\n"},
      {{"completion"}, "accepts 1 arg(s), received 0",
       "Error: accepts 1 arg(s), received 0\nRun 'prog completion --help' for usage.\n"},
      {{"completion", "bash", "zsh"}, "accepts 1 arg(s), received 2", ""},
      {{"completion", "tcsh"}, "invalid argument \"tcsh\" for \"prog completion\"", ""},
      {{"fail", "x"}, "unknown command \"x\" for \"prog fail\"", ""},
      {{"fail"}, "boom", "Error: boom\n"},  // the command's own error: no hint
  };
  for (const Case& c : cases) {
    err.str("");
    Error e = exec(c.args);
    ASSERT_TRUE(e) << Join(c.args, " ");
    EXPECT_EQ(e.message(), c.error);
    if (!c.printed.empty()) EXPECT_EQ(err.str(), c.printed);
    else EXPECT_THAT(err.str(), HasSubstr("Error: " + c.error + "\n"));
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(CommandTest, SilenceSettings) {
  Command* fail = root.find(std::vector<std::string>{"fail"}).cmd;
  fail->silence_errors = true;
  EXPECT_TRUE(exec({"fail"}));
  EXPECT_EQ(err.str(), "");

  // Without silence-usage the usage follows the error line.
  fail->silence_errors = false;
  // The setting is inherited, so clearing it on the root is enough for fail. The blank line at the
  // end of the expected text comes from the line break that report writes after the usage text,
  // which already ends in one.
  root.silence_usage = false;
  EXPECT_TRUE(exec({"fail"}));
  EXPECT_EQ(err.str(), "Error: boom\nUsage:\n  prog fail [flags]\n\nFlags:\n  -h, --help   help for fail\n\n");
}

TEST_F(CommandTest, RootHelpLayout) {
  // The commands come sorted by name, not in the order added, and the built-in help command is
  // among them.
  const std::string expected =
      "\n"  // the long text's leading line break stays; only trailing space goes
      "Prog does things.\n"
      "\n"
      "Usage:\n"
      "  prog [command]\n"
      "\n"
      "Examples:\n"
      "  $ prog run\n"
      "\n"
      "Available Commands:\n"
      "  completion Completion script\n"
      "  fail       Fails\n"
      "  help       Help about any command\n"
      "  run        Runs it\n"
      "  storage    Storage commands\n"
      "\n"
      "Flags:\n"
      "  -h, --help      help for prog\n"
      "  -v, --version   version for prog\n"
      "\n"
      "Use \"prog [command] --help\" for more information about a command.\n";
  // Four routes to one text: no arguments meets the missing run hook, the two flags are answered
  // after parsing, and "help" without a topic finds the root. The first element is written out in
  // full because it gives the list its element type.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    out.str("");
    EXPECT_FALSE(exec(args));
    EXPECT_EQ(out.str(), expected) << Join(args, " ");
  }
}

TEST_F(CommandTest, CommandHelp) {
  EXPECT_FALSE(exec({"run", "--help"}));
  EXPECT_EQ(out.str(),
            "Runs it\n"
            "\n"
            "Usage:\n"
            "  prog run [--config <path>] [flags]\n"
            "\n"
            "Flags:\n"
            "  -c, --config string   Configuration file\n"
            "  -w, --watch           Watch the file\n"
            "  -h, --help            help for run\n");
  const std::string run_help = out.str();
  EXPECT_EQ(ran, "");  // help does not run the command

  out.str("");
  EXPECT_FALSE(exec({"help", "run"}));
  EXPECT_EQ(out.str(), run_help);

  out.str("");
  EXPECT_FALSE(exec({"storage"}));  // a command that only groups shows its help
  EXPECT_THAT(out.str(), HasSubstr("Usage:\n  prog storage [command]\n\nAvailable Commands:\n  export Exports\n"));

  // The help command replaces the unknown command error from find with its own message.
  Error e = exec({"help", "nope"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "unknown help topic \"nope\"");
}

TEST_F(CommandTest, VersionFlagAndTemplates) {
  EXPECT_FALSE(exec({"--version"}));
  EXPECT_EQ(out.str(), "prog version 1.2.3\n");

  ASSERT_FALSE(root.setVersionTemplate("{{version}}\n"));
  // "{{{{" yields a literal "{{", so docs is printed as text while path is filled in.
  ASSERT_FALSE(root.setHelpTemplate("{{help}}\nMore at {{{{docs}}: {{path}}\n"));
  out.str("");
  EXPECT_FALSE(exec({"-v"}));
  EXPECT_EQ(out.str(), "1.2.3\n");

  out.str("");
  EXPECT_FALSE(exec({"storage", "export", "-h"}));  // subcommands inherit the help template
  EXPECT_THAT(out.str(), HasSubstr("help for export\n\nMore at {{docs}}: prog storage export\n"));

  // Both texts fail to parse, so the help template set above stays in place.
  EXPECT_EQ(root.setHelpTemplate("{{nope}}").message(), "template: unknown field \"nope\"");
  EXPECT_EQ(root.setHelpTemplate("{{help").message(), "template: unclosed action");
}

TEST_F(CommandTest, UseLines) {
  // find doesn't add the defaults itself. fail has no flags of its own, so without this call its
  // use line would lack " [flags]".
  root.initDefaults();
  auto line = [&](std::vector<std::string> words) { return root.find(words).cmd->useLine(); };
  EXPECT_EQ(line({"fail"}), "prog fail [flags]");  // the trailing space of the use goes
  EXPECT_EQ(line({"completion"}), "prog completion [bash|zsh]");
  EXPECT_EQ(line({"storage", "export"}), "prog storage export --output <path> [flags]");
  EXPECT_EQ(root.find(std::vector<std::string>{"fail"}).cmd->name(), "fail");
}

TEST(CommandStandaloneTest, RootWithoutSubcommandsRunsWithArguments) {
  Command root("tool [files...]");
  std::ostringstream out, err;
  root.setOut(&out);
  root.setErr(&err);
  std::vector<std::string> got;
  root.run = [&](Command&, std::span<const std::string> args) {
    got.assign(args.begin(), args.end());
    return Error();
  };
  // With no subcommands, no help command is added and find reports no unknown word, so "a" and "b"
  // stay positional and the default rule admits them.
  EXPECT_FALSE(root.execute(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(root.find(std::vector<std::string>{"a"}).err.ok());
  EXPECT_EQ(root.flags().lookup("version"), nullptr);  // no version text, no flag
}

}  // namespace
}  // namespace ferni::lib::cli
