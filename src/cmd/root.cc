// The root of the command tree: its texts, and the help and version
// templates that every command inherits.
#include "cmd/root.h"

#include "cmd/commands.h"
#include "ferni/build_info.h"
#include "ferni/modules.h"

// Where the online documentation lives.
#define FERNI_DOCS_URL "https://ferni.dev"

#ifndef FERNI_CUSTOM_BINARY_NAME
// A definition supplied by the build is kept. The value initializes a string_view in
// newRootCommand, so it has to be a string literal with its quotes.
#define FERNI_CUSTOM_BINARY_NAME ""
#endif
#ifndef FERNI_CUSTOM_LONG_DESCRIPTION
// A text that is not empty replaces kRootLong as a whole. Nothing is appended to it, so it must
// bring any documentation links it wants to show.
#define FERNI_CUSTOM_LONG_DESCRIPTION ""
#endif

namespace ferni::cmd {

namespace {

// The name used unless the build supplies another. kRootLong and the example text spell it out
// themselves, so a change here has to be repeated there.
constexpr std::string_view kBinaryName = "ferni";

// The raw string is closed around each FERNI_DOCS_URL because macros are not expanded inside a
// literal. The compiler joins the adjacent pieces into one text, which works only while the macro
// itself is a string literal. Line breaks and tabs between the delimiters are part of the text.
constexpr std::string_view kRootLong = R"(Ferni is an extensible server platform.

At its core Ferni only manages configuration. Everything else is done by
modules, which are compiled into the executable; the standard distribution
brings modules that serve HTTP, TLS and PKI applications, including fully
automated certificates.

There are two ways to run Ferni:

	- 'ferni run' keeps Ferni in the foreground (recommended).
	- 'ferni start' runs Ferni in the background. Only use it when you
	  will keep this terminal open until you have stopped the server
	  with 'ferni stop'.

Once started, Ferni opens an administrative socket bound to a local
address. Configuration can be POSTed to it through a REST API.

Ferni's native configuration format is JSON. Config adapters translate
other formats into JSON as Ferni receives them. The Voviridod, whose syntax
is made for writing by hand, is a config adapter that comes built in. Run
'ferni adapt' to see the JSON that a configuration translates to.

The command line can also act as an HTTP client that hands Ferni its
initial configuration. It does so by itself when the working directory
holds a file named Voviridod; otherwise give the path of a configuration
file with the --config flag.

Some special-purpose commands build a configuration from their command-line
arguments and load it right away, for example:

	- ferni file-server
	- ferni reverse-proxy
	- ferni respond

Because their configuration comes entirely from the command line, these
commands turn the administration endpoint off.

Most of the time, running Ferni is simply:

	$ ferni run

or, with a configuration file:

	$ ferni run --config ferni.json

In an interactive terminal it can be handier to run Ferni in the
background, so that the terminal stays free for other commands:

	$ ferni start
	...
	$ ferni stop

Remember to stop Ferni before closing the terminal!

Depending on the system, Ferni may need a permission to bind to low port
numbers. On Linux, one way to grant it is setcap:

	$ sudo setcap cap_net_bind_service=+ep $(which ferni)

The capability belongs to the file, so run that command again whenever the
executable has been replaced.

Documentation (tutorials, configuration structure, syntax and modules):
)" FERNI_DOCS_URL R"(

Downloads, including builds with additional modules:
)" FERNI_DOCS_URL R"(/download

Building your own executable with the modules you choose:
)" FERNI_DOCS_URL R"(/docs/build

Installation packages, and advice for running Ferni in production:
)" FERNI_DOCS_URL R"(/docs/install
)";

}  // namespace

// Each call makes a new node that the caller owns, without subcommands or templates; those come
// from the factory's options.
std::unique_ptr<lib::cli::Command> newRootCommand() {
  std::string_view custom_name = FERNI_CUSTOM_BINARY_NAME;
  std::string_view custom_long = FERNI_CUSTOM_LONG_DESCRIPTION;
  auto root = std::make_unique<lib::cli::Command>(std::string(custom_name.empty() ? kBinaryName : custom_name));
  root->long_text = std::string(custom_long.empty() ? kRootLong : custom_long);
  root->example =
      "  $ ferni run\n"
      "  $ ferni run --config ferni.json\n"
      "  $ ferni reload --config ferni.json\n"
      "  $ ferni stop";
  root->silence_usage = true;
  // This is the full version text, which the version template prints; the user agent in entry.cc
  // is built from the simple one.
  root->version = Version().full;
  return root;
}

// Setting a template reports an error at once, so a broken one stops the program while the tree is
// being built and not when someone first asks for help.
void applyTemplates(lib::cli::Command& root) {
  // Both texts are fixed here; a failure would be a typo in them.
  if (Error err = root.setVersionTemplate("{{version}}\n")) Panic(err.message());
  if (Error err = root.setHelpTemplate("{{help}}\nFull documentation is available at:\n" FERNI_DOCS_URL
                                       "/docs/command-line\n"))
    Panic(err.message());
}

// Every caller shares this one factory. It is created on the first call, so code that registers
// options does not depend on the initialization order of other files, and it is never freed.
RootCommandFactory& rootCommandFactory() {
  static RootCommandFactory* factory = [] {
    auto* f = new RootCommandFactory(&newRootCommand);
    // Added before the factory is handed out, so this option precedes those that callers append,
    // such as the one from addGeneratorCommands.
    f->addOption(&applyTemplates);
    return f;
  }();
  return *factory;
}

}  // namespace ferni::cmd
