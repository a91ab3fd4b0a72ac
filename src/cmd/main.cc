// Entry point of the ferni executable. The command tree arrives with the
// command-line front end; until then the executable knows its version and help.
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "Ferni is a modular web server and reverse proxy with automatic HTTPS.\n"
    "\n"
    "Usage:\n"
    "  ferni <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  version     Prints the version\n"
    "  help        Shows this help\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for ferni\n"
    "  -v, --version   version for ferni\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string_view arg = argv[1];
  if (arg == "version" || arg == "--version" || arg == "-v") {
    std::printf("%s\n", FERNI_VERSION);
    return 0;
  }
  if (arg == "help" || arg == "--help" || arg == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"ferni\"\nRun 'ferni --help' for usage.\n", argv[1]);
  return 1;
}
