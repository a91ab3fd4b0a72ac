// The respond command: starts throwaway HTTP servers, one per port of the
// listen address, that answer every request with the same response, and
// serves until the process is interrupted.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/commands.h"
#include "cmd/config_loading.h"
#include "cmd/entry.h"
#include "cmd/utility_commands.h"
#include "ferni/exit.h"
#include "ferni/lifecycle.h"
#include "ferni/listeners.h"
#include "ferni/network_address.h"
#include "lib/base/format.h"
#include "modules/fernihttp/respond/respond_args.h"
#include "modules/fernihttp/respond/server_config.h"

namespace ferni::fernihttp::respond {

namespace {

// A body piped in on standard input is held in memory: at most this much.
constexpr size_t kMaxStdinBody = 64 << 20;

// The raw string starts with a line break right after its opening parenthesis, so the help text
// begins with an empty line.
constexpr std::string_view kLongText = R"(
Starts HTTP servers that answer every request with one fixed response:
a quick stand-in while trying out HTTP clients, scripts, proxies or load
balancers.

Without any flags or arguments, the server listens on a random port that
the system picks and answers every request with an empty 200 response.
The address of every listener is printed to standard output, one line per
listener.

The --listen flag accepts a port range, such as localhost:8000-8009: one
server is started for each port of the range.

The last argument, when it is not a flag, is the status code when it is a
number from 100 to 999 and --status is not given; otherwise it is the
body. A body can come from the --body flag, from that argument, or, when
neither gives one, from standard input when it is a pipe.

The body is a template with these values:

  {{.N}}        the server's number (from 0, in port order)
  {{.Port}}     the server's listener port
  {{.Address}}  the server's listen address

--access-log logs every request; --debug turns on debug-level logging.

--header (-H) sets a response header field, "Field: value"; use it once per
field. A field given twice keeps the last value.
)";

// Only the exact long form counts as giving the status: the unflagged
// argument then cannot be the status.
bool statusFlagGiven() {
  // The short form "-s" does not match, so for "-s 404 500" applyUnflaggedArgs is told that no
  // status was given and the argument wins: the status becomes 500.
  const std::vector<std::string>& args = cmd::processArgs();
  return std::find(args.begin(), args.end(), "--status") != args.end();
}

// A terminal, or a file redirected with "<", is no FIFO and yields false, so the command neither
// waits for a keyboard nor reads such a file.
lib::Result<bool> stdinIsPipe() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return lib::SysErrorFromErrno("stat", "/dev/stdin");
  return S_ISFIFO(st.st_mode);
}

// The address that the running server listening on `listen` really has (the
// port the system chose for port 0): the listener pool shares the server's
// socket with this look.
lib::Result<std::string> boundAddress(const std::string& listen) {
  // Uses the same defaults as cmdRespond (tcp, port 0), so that both read one listen string as the
  // same address. Call it only after the configuration is loaded, when the server has its socket.
  lib::Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(listen, "tcp", 0);
  if (!na.ok()) return na.error();
  lib::Result<Listened> listened = na->Listen(lib::async::Background(), 0, ListenConfig{});
  if (!listened.ok()) return listened.error();
  // The result is a stream listener or else a packet connection; std::get throws if it holds
  // neither.
  auto* stream = std::get_if<std::shared_ptr<lib::net::Listener>>(&*listened);
  // The text is taken before the close below, while the listener can still be asked for it.
  std::string address =
      stream ? (*stream)->Addr().String() : std::get<std::shared_ptr<lib::net::PacketConn>>(*listened)->LocalAddr().String();
  (void)CloseListened(*listened);
  return address;
}

// Returns only on failure, with 1 and the error; success ends in the endless pause. The order
// matters: status and body are settled first because each server renders the body, and addresses
// are asked for last because port 0 has no real number until the server is listening.
cmd::CommandResult cmdRespond(const cmd::Flags& flags) {
  TrapSignals();

  const std::string listen = flags.String("listen");
  const bool access_log = flags.Bool("access-log");
  const bool debug = flags.Bool("debug");
  lib::Result<StatusAndBody> wanted =
      applyUnflaggedArgs(flags.Args(), StatusAndBody{flags.Int("status"), flags.String("body")}, statusFlagGiven());
  if (!wanted.ok()) return {1, wanted.error()};

  // An empty body is the only sign that none was given, so --body "" still lets a pipe supply it.
  // A status argument leaves the body empty too: with "hi" piped in, "respond 404" answers 404
  // with the piped text.
  if (wanted->body.empty()) {
    lib::Result<bool> pipe = stdinIsPipe();
    if (!pipe.ok()) return {1, pipe.error()};
    if (*pipe) {
      lib::Result<std::string> in = cmd::readStdin(kMaxStdinBody);
      if (!in.ok()) return {1, in.error()};
      wanted->body = std::move(*in);
    }
  }

  lib::Result<std::vector<std::string>> header_values = flags.GetStringSlice("header");
  if (!header_values.ok()) return {1, lib::Errorf("invalid header flag: %v", header_values.error())};
  lib::Result<lib::http::Header> headers = parseHeaderFlags(*header_values);
  if (!headers.ok()) return {1, headers.error()};

  lib::Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(listen, "tcp", 0);
  if (!na.ok()) return {1, na.error()};

  // Clamped because a bare cast to int would wrap: 4294967496 would turn into 200, while here it
  // becomes 2147483647.
  const int status = static_cast<int>(std::clamp<int64_t>(wanted->status, INT32_MIN, INT32_MAX));
  std::vector<std::shared_ptr<Server>> servers;
  // Networks whose names start with "unix" or "fd" have no ports to count through. They get one
  // server, number 0 with port 0, that listens on the flag's text as written.
  if (!na->Network.starts_with("unix") && !na->Network.starts_with("fd")) {
    // The max gives at least one server even if the range size is 0. For localhost:8000-8002, k
    // runs from 0 to 2 and the last server gets number 2, port 8002 and localhost:8002.
    for (unsigned k = 0; k < std::max(1u, na->PortRangeSize()); ++k) {
      // Each server gets the unrendered body, since {{.N}}, {{.Port}} and {{.Address}} come out
      // differently for each.
      lib::Result<std::shared_ptr<Server>> s =
          buildHTTPServer(k, na->StartPort + k, na->JoinHostPort(k), status, *headers, wanted->body, access_log);
      if (!s.ok()) return {1, s.error()};
      servers.push_back(std::move(*s));
    }
  } else {
    lib::Result<std::shared_ptr<Server>> s = buildHTTPServer(0, 0, listen, status, *headers, wanted->body, access_log);
    if (!s.ok()) return {1, s.error()};
    servers.push_back(std::move(*s));
  }

  lib::Result<std::string> config = respondConfig(servers, debug);
  if (!config.ok()) return {1, config.error()};
  if (Error err = Load(*config, true)) return {1, err};
  Context active = ActiveContext();
  // The app itself is not used; this only confirms that the active context has one before its
  // addresses are asked for.
  if (lib::Result<std::shared_ptr<Module>> app = active.App("http"); !app.ok()) return {1, app.error()};

  // Collected in full before printing, so a failure on a later address leaves standard output
  // empty rather than with a partial list.
  std::string printed;
  for (const std::shared_ptr<Server>& s : servers) {
    for (const std::string& listen_address : s->listen) {
      lib::Result<std::string> address = boundAddress(listen_address);
      if (!address.ok()) return {1, address.error()};
      printed += lib::Sprintf("Server address: %s\n", *address);
    }
  }
  // Written only after the load succeeded, so a script may take these lines as the sign that the
  // servers are up.
  cmd::writeStdout(printed);

  // Serve until the interrupt ends the process.
  while (true) ::pause();
}

cmd::Command respondCommand() {
  cmd::Command c;
  c.name = "respond";
  c.usage =
      "[--status <code>] [--body <content>] [--listen <addr>] [--access-log] [--debug] [--header \"Field: value\"] "
      "<body|status>";
  c.short_text = "Simple, hard-coded HTTP responses for development and testing";
  c.long_text = std::string(kLongText);
  // The defaults here matter to cmdRespond: status 200 is what stays when no usable status is
  // given, and the empty body is what makes it look at standard input.
  c.tree_func = [](lib::cli::Command& node) {
    lib::cli::FlagSet& fs = node.flags();
    fs.String("listen", 'l', ":0", "The address to which to bind the listener");
    fs.Int("status", 's', 200, "The response status code");
    fs.String("body", 'b', "", "The body of the HTTP response");
    fs.Bool("access-log", 0, false, "Enable the access log");
    fs.Bool("debug", 'v', false, "Enable more verbose debug-level logging");
    fs.StringArray("header", 'H', {}, "Set a header on the response (format: \"Field: value\")");
    node.run = cmd::WrapCommandFuncForTree(cmdRespond);
  };
  return c;
}

// Registers the command during static initialization; the constant exists only to run the lambda.
// The order relative to statics of other source files is unspecified, so RegisterCommand must not
// depend on them. Nothing here has external linkage, so a linker that takes this object from a
// static library may drop it unless told to keep it.
[[maybe_unused]] const bool kRegistered = [] {
  cmd::RegisterCommand(respondCommand());
  return true;
}();

}  // namespace

}  // namespace ferni::fernihttp::respond
