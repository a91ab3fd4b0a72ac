// The commands that the front end itself offers, registered in this order
// while the process starts, with their help texts and flags.
#include "cmd/admin_commands.h"
#include "cmd/cmd_packages.h"
#include "cmd/cmd_storage.h"
#include "cmd/commands.h"
#include "cmd/generator_commands.h"
#include "cmd/utility_commands.h"

namespace ferni::cmd {

namespace {

using lib::cli::FlagSet;

// Shared by the commands that take --envfile, so that the flag reads the same in each one's help.
constexpr std::string_view kEnvfileHelp = "Environment file(s) to load";

// The tree function of a command with flags: defines them and wraps f.
std::function<void(lib::cli::Command&)> withFlags(std::function<void(FlagSet&)> define, CommandFunc f) {
  // Both functions are moved into the returned closure because it runs later, when the command
  // tree calls it with a node. That node receives its flags and its run function together, so a
  // command built this way needs no func of its own.
  return [define = std::move(define), f = std::move(f)](lib::cli::Command& node) {
    define(node.flags());
    node.run = WrapCommandFuncForTree(f);
  };
}

// Begins with a line break and ends without one. Placed after a text that ends in a line break, it
// forms a new paragraph, and the text that follows must bring its own line break.
constexpr std::string_view kEnvfileText = R"(
--envfile loads environment variables from a file of KEY=VALUE lines into
the process first; variables that are already set keep their values.)";

// Offers a subset of the flags of run: --environ, --resume and --pingback are absent here. A flag
// that should work for both has to be added in both functions, and in both usage strings.
Command startCommand() {
  Command c;
  c.name = "start";
  c.usage = "[--config <path> [--adapter <name>]] [--envfile <path>] [--watch] [--pidfile <file>]";
  c.short_text = "Starts the Ferni process in the background and then returns";
  // The pieces are converted to std::string because a string_view such as kEnvfileText cannot
  // simply be joined with +.
  c.long_text = std::string(R"(
Starts a Ferni process in the background, optionally with an initial
configuration file, and returns as soon as that process serves or has
failed to start.
)") + std::string(kEnvfileText) + R"(

On Windows the background process stays attached to this terminal, and
closing the window stops it; use 'ferni run' there instead.
)";
  c.tree_func = withFlags(
      [](FlagSet& fs) {
        // The second argument is the one-letter form of the flag, and 0 means it has none:
        // --config can be written as -c, while --pidfile below has only its long name. The third
        // is the value when the flag is not given.
        fs.String("config", 'c', "", "Configuration file").completeAsPath();
        fs.String("adapter", 'a', "", "Name of config adapter to apply");
        fs.StringList("envfile", 0, {}, kEnvfileHelp).completeAsPath();
        fs.Bool("watch", 'w', false, "Reload changed config file automatically");
        fs.String("pidfile", 0, "", "Path of file to which to write process ID").completeAsPath();
      },
      cmdStart);
  return c;
}

// The usage line, the long text and the flag definitions are written separately, and nothing here
// compares them, so a change to one flag has to be carried through all three by hand.
Command runCommand() {
  Command c;
  c.name = "run";
  c.usage =
      "[--config <path> [--adapter <name>]] [--envfile <path>] [--environ] [--resume] [--watch] [--pidfile <file>]";
  c.short_text = "Starts the Ferni process and blocks indefinitely";
  c.long_text = std::string(R"(
Starts Ferni in the foreground and keeps running until the server is
stopped.

A configuration file given with --config is applied at once. A file that
is not JSON needs --adapter with the name of a registered config adapter;
the adapter's warnings go to the log, and an adaptation without errors is
used right away, so review it with 'ferni adapt' first if in doubt. As a
special case, without any flags a file named Voviridod in the working
directory is loaded when the Voviridod adapter is present, as it is by
default.
)") + std::string(kEnvfileText) + R"(

--environ prints the environment before starting, as the environ command
does, and then goes on.

--resume loads the configuration that was saved last, when there is one,
instead of the --config file; when none was saved, it is no error.

--watch reloads the configuration file whenever it changes. This makes
unintended changes easy and is meant for local development only.
)";
  c.tree_func = withFlags(
      [](FlagSet& fs) {
        fs.String("config", 'c', "", "Configuration file").completeAsPath();
        fs.String("adapter", 'a', "", "Name of config adapter to apply");
        fs.StringList("envfile", 0, {}, kEnvfileHelp).completeAsPath();
        fs.Bool("environ", 'e', false, "Print environment");
        // The help text gives this precedence over --config when a saved configuration exists, and
        // its absence is no error, so both flags may be given together.
        fs.Bool("resume", 'r', false, "Use saved config, if any (and prefer over --config file)");
        fs.Bool("watch", 'w', false, "Watch config file for changes and reload it automatically");
        fs.String("pidfile", 0, "", "Path of file to which to write process ID").completeAsPath();
        // Appears in neither the usage line nor the long text, unlike --config or --watch. Its
        // default is empty, meaning that no address was given.
        fs.String("pingback", 0, "", "Echo confirmation bytes to this address on success");
      },
      cmdRun);
  return c;
}

// The order of sources in the help text is the one DetermineAdminAPIAddress follows: the explicit
// address, then the configuration's "listen", then the default. The two should be changed
// together.
Command stopCommand() {
  Command c;
  c.name = "stop";
  c.usage = "[--config <path> [--adapter <name>]] [--address <interface>]";
  c.short_text = "Gracefully stops a started Ferni process";
  c.long_text = R"(
Stops the Ferni process that runs in the background as gracefully as it
can.

This goes through the /stop endpoint of the admin API, which must
therefore be enabled and reachable. The admin address is taken from
--address, else from the configuration named by --config, else it is the
default address.
)";
  c.tree_func = withFlags(
      [](FlagSet& fs) {
        // Here the file serves to find the admin address and is not a configuration to load into
        // the server, which is why its help differs from that of run and reload.
        fs.String("config", 'c', "", "Configuration file to use to parse the admin address, if --address is not used")
            .completeAsPath();
        fs.String("adapter", 'a', "", "Name of config adapter to apply (when --config is used)");
        // The default stays empty instead of naming the default address. DetermineAdminAPIAddress
        // takes an empty string as "not given"; a filled-in default would hide the configuration's
        // own setting.
        fs.String("address", 0, "", "The address to use to reach the admin API endpoint, if not the default");
      },
      cmdStop);
  return c;
}

// Unlike stop, the configuration is the document to be sent as well as a source for the address,
// so the usage line shows --config without brackets.
Command reloadCommand() {
  Command c;
  c.name = "reload";
  c.usage = "--config <path> [--adapter <name>] [--address <interface>]";
  c.short_text = "Changes the config of the running Ferni instance";
  c.long_text = R"(
Gives the running Ferni instance a new configuration, exactly as POSTing
the document to the /load endpoint of the admin API would.

The admin address is taken from --address, else from the configuration
file, else it is the default address.
)";
  c.tree_func = withFlags(
      [](FlagSet& fs) {
        // Required by the usage, but defined like an optional flag with an empty default, so the
        // definition itself does not refuse a call without it.
        fs.String("config", 'c', "", "Configuration file (required)").completeAsPath();
        fs.String("adapter", 'a', "", "Name of config adapter to apply");
        fs.String("address", 0, "", "Address of the administration listener, if different from config");
        fs.Bool("force", 'f', false, "Force config reload, even if it is the same");
      },
      cmdReload);
  return c;
}

// Takes no flags, so it sets func directly and has no tree function. The usage string stays empty
// for the same reason.
Command versionCommand() {
  Command c;
  c.name = "version";
  c.short_text = "Prints the version";
  c.long_text = R"(
Prints the version of this Ferni executable.

Version information must be embedded into the executable when it is built.
A build from within a version-control checkout embeds the revision it was
built from. Builds made the way the documentation describes (including
builds with additional modules from the build tool) print detailed version
information about their modules.

The documentation explains the parts of the full version string:
https://ferni.dev/docs/command-line#version
)";
  c.func = cmdVersion;
  return c;
}

// Has no long text, so the short text and the flag descriptions are all the help defined here.
// Only --skip-standard has a one-letter form.
Command listModulesCommand() {
  Command c;
  c.name = "list-modules";
  c.usage = "[--packages] [--versions] [--skip-standard] [--json]";
  c.short_text = "Lists the installed Ferni modules";
  c.tree_func = withFlags(
      [](FlagSet& fs) {
        fs.Bool("packages", 0, false, "Print package paths");
        fs.Bool("versions", 0, false, "Print version information");
        fs.Bool("skip-standard", 's', false, "Skip printing standard modules");
        fs.Bool("json", 0, false, "Print modules in JSON format");
      },
      cmdListModules);
  return c;
}

// Like version, a plain func without flags; it has no long text either.
Command buildInfoCommand() {
  Command c;
  c.name = "build-info";
  c.short_text = "Prints information about this build";
  c.func = cmdBuildInfo;
  return c;
}

Command environCommand() {
  Command c;
  c.name = "environ";
  c.usage = "[--envfile <path>]";
  c.short_text = "Prints the environment";
  c.long_text = R"(
Prints the environment as this process sees it, including the variables
that the system sets. This shows what "{env.VARIABLE}" placeholders in a
configuration will be replaced with.

--envfile loads additional environment variables from a file of
KEY=VALUE lines before printing; variables that are already set keep their
values.

The environment of a process depends on how it is started: a service
manager such as systemd usually gives a process another environment than
your shell does. 'ferni run --environ' prints the environment too, before
starting the server, so that you can see what the server really gets.

Beware: the environment may hold sensitive data such as credentials.
)";
  // Defined even though the command only prints, because the files are loaded before printing and
  // so change what is shown. By the help text, a variable already set in the process keeps its
  // value over one from a file.
  c.tree_func = withFlags([](FlagSet& fs) { fs.StringList("envfile", 0, {}, kEnvfileHelp).completeAsPath(); },
                          cmdEnviron);
  return c;
}

// The result and the warnings go to different streams, as the help text says, so that standard
// output can be redirected into a file as pure JSON. Keep messages out of that stream when
// changing the command.
Command adaptCommand() {
  Command c;
  c.name = "adapt";
  c.usage = "--config <path> [--adapter <name>] [--pretty] [--validate] [--envfile <path>]";
  c.short_text = "Adapts a configuration to Ferni's native JSON";
  c.long_text = R"(
Turns a configuration into the JSON document that Ferni runs natively and
prints that JSON on standard output. Warnings of the config adapter go to
standard error.

--pretty indents the JSON so that it is easier to read.

--validate also checks the adapted configuration: when it is not valid, the
error goes to standard error and the command exits with a non-zero status.

--envfile loads environment variables from a file of KEY=VALUE lines
before the configuration is read.

The path "-" reads the configuration from standard input.
)";
  c.tree_func = withFlags(
      [](FlagSet& fs) {
        fs.String("config", 'c', "", "Configuration file to adapt (required)").completeAsPath();
        // The one command here whose adapter has a default other than the empty string. Leaving
        // the flag out of adapt therefore names the voviridod adapter, while run, reload and
        // validate see an empty name.
        fs.String("adapter", 'a', "voviridod", "Name of config adapter");
        fs.Bool("pretty", 'p', false, "Format the output for human readability");
        // Has no one-letter form, although --pretty beside it does.
        fs.Bool("validate", 0, false, "Validate the output");
        fs.StringList("envfile", 0, {}, kEnvfileHelp).completeAsPath();
      },
      cmdAdaptConfig);
  return c;
}

// Goes further than adapt without --validate, which only translates the document: here the modules
// are provisioned too, though not run.
Command validateCommand() {
  Command c;
  c.name = "validate";
  c.usage = "--config <path> [--adapter <name>] [--envfile <path>]";
  c.short_text = "Tests whether a configuration file is valid";
  c.long_text = R"(
Loads the configuration and provisions its modules without running it, so
that mistakes that only show while loading or provisioning come to light.

--envfile loads environment variables from a file of KEY=VALUE lines
before the configuration is read.
)";
  c.tree_func = withFlags(
      [](FlagSet& fs) {
        fs.String("config", 'c', "", "Input configuration file").completeAsPath();
        // Empty by default, unlike in adapt, so the same command line can name an adapter there
        // and none here.
        fs.String("adapter", 'a', "", "Name of config adapter");
        fs.StringList("envfile", 0, {}, kEnvfileHelp).completeAsPath();
      },
      cmdValidateConfig);
  return c;
}

// The file is given as a positional path in the usage line, while a --config flag is defined as
// well without being mentioned there. The exit status doubles as a check: 1 reports input that was
// not formatted, even when the formatted result was printed.
Command fmtCommand() {
  Command c;
  c.name = "fmt";
  c.usage = "[--overwrite] [--diff] [<path>]";
  c.short_text = "Formats a Voviridod";
  c.long_text = R"(
Lays a Voviridod out in its canonical form (indentation, spacing, one
directive per line) and prints the result on standard output.

--overwrite writes the result back into the file instead of printing it.

--diff prints the input compared with the result: lines only in the input
start with '-', lines only in the result with '+', and unchanged lines
with two spaces so that everything lines up. This is meant for reading;
it is not a patch that tools can apply.

Give "-" as the path to read standard input; the result then always goes
to standard output and --overwrite has no effect.

The command exits with status 1 when the input was not formatted.
)";
  // Written out instead of using withFlags because it must also set a property of the node, which
  // a define function that sees only the FlagSet cannot reach.
  c.tree_func = [](lib::cli::Command& node) {
    node.flags().String("config", 'c', "", "Configuration file").completeAsPath();
    node.flags().Bool("overwrite", 'w', false, "Overwrite the input file with the results");
    node.flags().Bool("diff", 'd', false, "Print the differences between the input file and the formatted output");
    // Does for the positional argument what completeAsPath does for a flag's value.
    node.args_are_paths = true;
    // The same wrapping that withFlags applies; without it the node would have flags but nothing
    // to run.
    node.run = WrapCommandFuncForTree(cmdFmt);
  };
  return c;
}

// The lambda is called on the spot, so the commands are registered during static initialization,
// before main. RegisterCommand must therefore work at that stage and must not depend on a global
// of another source file that may not be constructed yet. The constant exists only to trigger the
// call, hence maybe_unused.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterCommand(startCommand());
  RegisterCommand(runCommand());
  RegisterCommand(stopCommand());
  RegisterCommand(reloadCommand());
  RegisterCommand(versionCommand());
  RegisterCommand(listModulesCommand());
  RegisterCommand(buildInfoCommand());
  RegisterCommand(environCommand());
  RegisterCommand(adaptCommand());
  RegisterCommand(validateCommand());
  // This command and the package commands below are built by functions declared in other headers,
  // but registered here so that one list fixes the order of them all.
  RegisterCommand(storageCommand());
  RegisterCommand(fmtCommand());
  RegisterCommand(upgradeCommand());
  RegisterCommand(addPackageCommand());
  RegisterCommand(removePackageCommand());
  // Called directly and not passed to RegisterCommand, as it yields no single Command. It comes
  // last, so whatever it adds follows the commands above.
  addGeneratorCommands();
  // Gives the constant a value to be initialized with; it does not report whether the
  // registrations succeeded.
  return true;
}();

}  // namespace

}  // namespace ferni::cmd
