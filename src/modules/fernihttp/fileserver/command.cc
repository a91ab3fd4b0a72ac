/*
 * Turns the file-server command's flags into a configuration with one HTTP server and one route,
 * runs it and then waits for signals. cmdFileServer copies the flags into a plain struct,
 * buildFileServerConfig makes a plan of it without starting anything, and Run starts the plan's
 * configuration. Handlers are assembled as JSON objects, as they would stand in a configuration,
 * and the modules they name are looked up in the registry by ID. A subcommand writes the default
 * listing template to standard output.
 */
#include "modules/fernihttp/fileserver/command.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <typeinfo>

#include "cmd/commands.h"
#include "ferni/exit.h"
#include "ferni/lifecycle.h"
#include "ferni/modules.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"
#include "lib/log/plain_log.h"
#include "modules/fernihttp/command_config.h"
#include "modules/fernihttp/encode/encode.h"
#include "modules/fernihttp/fileserver/file_server.h"
#include "modules/fernihttp/fileserver/listing_page.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp::fileserver {
namespace {

constexpr std::string_view kLongText = R"(
A simple but production-ready file server. Useful for quick deployments,
demos, and development.

The listener's socket address can be customized with the --listen flag.

If a domain name is specified with --domain, the default listener address
will be changed to the HTTPS port and the server will use HTTPS. If using
a public domain, ensure A/AAAA records are properly configured before
using this option.

By default, Zstandard and Gzip compression are enabled. Use --no-compress
to disable compression.

If --browse is enabled, requests for folders without an index file will
respond with a file listing.)";

// No configuration has run when the command builds its own, so the HTTPS
// port is still the protocol's default.
constexpr int kDefaultHTTPSPort = 443;

// Encodes v as a JSON object that also names its module under "handler". An encoding failure
// arrives as an empty optional, which becomes an error with the handler's name.
lib::Result<lib::json::RawJSON> handlerObject(const auto& v, std::string_view name) {
  std::optional<lib::json::RawJSON> raw = ferniconfig::JSONModuleObject(v, "handler", name);
  if (!raw) return lib::Errorf("encoding the %s handler", name);
  return std::move(*raw);
}

// A new, empty instance of a registered module.
lib::Result<std::shared_ptr<Module>> newModule(std::string_view id) {
  // An ID that is not registered is reported here, while the configuration is being built, rather
  // than when it is run.
  lib::Result<ModuleInfo> info = GetModule(id);
  if (!info) return info.error();
  return info->New();
}

// Gives the JSON of a module as it stands; for the fresh instances from newModule that means
// default settings.
lib::Result<lib::json::RawJSON> emptyModuleJSON(const Module& m) {
  lib::Result<std::string> text = MarshalModule(m);
  if (!text) return text.error();
  return lib::json::RawJSON(std::move(*text));
}

}  // namespace

// The order of the pushes is the order of the route's handlers: encode, then templates, then
// file_server at the end. The first two can be absent, the file server is there in each plan.
lib::Result<fileServerPlan> buildFileServerConfig(const fileServerFlags& flags) {
  std::vector<lib::json::RawJSON> handlers;

  if (!flags.noCompress) {
    encode::Encode enc;
    // Each encoder gets its default settings, under its short name: "zstd" is looked up as
    // "http.encoders.zstd" and stored as "zstd".
    for (std::string_view name : {"zstd", "gzip"}) {
      lib::Result<std::shared_ptr<Module>> m = newModule(lib::Sprintf("http.encoders.%s", name));
      if (!m) return m.error();
      lib::Result<lib::json::RawJSON> raw = emptyModuleJSON(**m);
      if (!raw) return raw.error();
      enc.EncodingsRaw[std::string(name)] = std::move(*raw);
    }
    // The preference is given apart from the encoders' settings and puts zstd ahead of gzip.
    enc.Prefer = {"zstd", "gzip"};
    lib::Result<lib::json::RawJSON> h = handlerObject(static_cast<const Module&>(enc), "encode");
    if (!h) return h.error();
    handlers.push_back(std::move(*h));
  }

  if (flags.templates) {
    std::map<std::string, std::string> tpl;
    // Without --root the member is left out altogether instead of being written as an empty path.
    if (!flags.root.empty()) tpl["file_root"] = flags.root;
    lib::Result<lib::json::RawJSON> h = handlerObject(tpl, "templates");
    if (!h) return h.error();
    handlers.push_back(std::move(*h));
  }

  FileServer fsrv;
  fsrv.root = flags.root;
  for (const std::string& encoding : flags.precompressed) {
    const std::string id = "http.precompressed." + encoding;
    lib::Result<std::shared_ptr<Module>> m = newModule(id);
    if (!m) return lib::Errorf("getting module named '%s': %v", id, m.error());
    // The ID's prefix proves nothing about the type, so the instance itself is asked. The error
    // names the type found, which helps when a module is registered under the wrong ID.
    if (!dynamic_cast<const encode::Precompressed*>(m->get())) {
      return lib::Errorf("module %s is not a precompressor; is %s", id, lib::DemangledTypeName(typeid(**m)));
    }
    lib::Result<lib::json::RawJSON> raw = emptyModuleJSON(**m);
    if (!raw) return raw.error();
    fsrv.precompressed_raw[encoding] = std::move(*raw);
    // The flag's order expresses a preference, so it is recorded in a list of its own beside the
    // settings stored by name.
    fsrv.precompressed_order.push_back(encoding);
  }
  if (flags.browse) {
    // A browse value being present is what turns listings on. The symlink and file-limit flags
    // have no effect without --browse, because they are copied just here.
    Browse& b = fsrv.browse.emplace();
    b.reveal_symlinks = flags.revealSymlinks;
    // The flag is 64 bits wide and the setting is an int: 5000000000 becomes 2147483647 instead of
    // wrapping to some other number.
    b.file_limit = static_cast<int>(std::clamp<int64_t>(flags.fileLimit, INT32_MIN, INT32_MAX));
  }
  lib::Result<lib::json::RawJSON> fh = handlerObject(static_cast<const Module&>(fsrv), "file_server");
  if (!fh) return fh.error();
  handlers.push_back(std::move(*fh));

  fileServerPlan plan;
  // An explicit --listen wins even when a domain is given. Otherwise a domain means ":443" and no
  // domain means ":80". The chosen address is kept in the plan as well, for the caller's port
  // check and its log message.
  if (!flags.listen.empty()) {
    plan.listen = flags.listen;
  } else if (flags.domain.empty()) {
    plan.listen = ":80";
  } else {
    plan.listen = lib::Sprintf(":%d", kDefaultHTTPSPort);
  }

  auto server = std::make_shared<Server>();
  server->listen = {plan.listen};
  server->read_header_timeout = lib::kSecond * 10;
  server->idle_timeout = lib::kSecond * 30;
  server->max_header_bytes = 10240;
  Route& route = server->routes.emplace_back();
  // With a domain, the route matches on that host alone; without one it gets no matcher.
  if (!flags.domain.empty()) {
    // Marshalling a one-element list yields text such as ["example.com"], with any quoting the
    // name needs.
    lib::Result<std::string> hosts = lib::json::Marshal(std::vector<std::string>{flags.domain});
    if (!hosts) return hosts.error();
    route.match.emplace_back()["host"] = lib::json::RawJSON(std::move(*hosts));
  }
  route.handle = std::move(handlers);
  if (flags.accessLog) server->logs.emplace();
  // Fills plan.config in place with this server under the name "static"; the plan is returned only
  // if that succeeds.
  if (lib::Error err = FillOneCommandConfig(plan.config, "static", server, flags.debug)) return err;
  return plan;
}

namespace {

cmd::CommandResult cmdFileServer(const cmd::Flags& fl) {
  // Done before the server starts, so that a signal arriving during startup is already handled.
  TrapSignals();

  fileServerFlags flags;
  flags.domain = fl.String("domain");
  flags.root = fl.String("root");
  flags.listen = fl.String("listen");
  flags.browse = fl.Bool("browse");
  flags.revealSymlinks = fl.Bool("reveal-symlinks");
  flags.templates = fl.Bool("templates");
  flags.accessLog = fl.Bool("access-log");
  flags.debug = fl.Bool("debug");
  flags.fileLimit = fl.Int("file-limit");
  flags.noCompress = fl.Bool("no-compress");
  lib::Result<std::vector<std::string>> pre = fl.GetStringSlice("precompressed");
  // A failure here ends the command with exit code 1 before anything has been built or started.
  if (!pre) return {1, lib::Errorf("invalid precompressed flag: %v", pre.error())};
  flags.precompressed = std::move(*pre);

  lib::Result<fileServerPlan> plan = buildFileServerConfig(flags);
  if (!plan) return {1, plan.error()};
  // A domain on the HTTPS port would be served over TLS with no certificate
  // to show: refuse it until certificates can be obtained automatically.
  if (!flags.domain.empty() && plan->listen.ends_with(lib::Sprintf(":%d", kDefaultHTTPSPort))) {
    return {1, lib::Errorf("serving %s over HTTPS needs certificates from the tls app's certificate automation, which "
                           "is not available in this build yet; give --listen a port such as :8080 to serve it over "
                           "HTTP",
                           flags.domain)};
  }
  // Returning from here ends the command, so the message below is logged only once the
  // configuration has started.
  if (lib::Error err = Run(plan->config)) return {1, err};

  lib::log::PlainLog(lib::Sprintf("Ferni serving static files on %s", plan->listen));
  // Serve until a trapped signal ends the process.
  while (true) ::pause();
}

cmd::CommandResult cmdExportTemplate(const cmd::Flags&) {
  const std::string_view page = DefaultListingTemplate();
  // Standard output is buffered, so a full disk or closed pipe may show up only at the flush;
  // without it, a cut-off template could be reported as success.
  if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0)
    return {1, lib::SysErrorFromErrno("write", "/dev/stdout")};
  return {};
}

cmd::Command fileServerCommand() {
  cmd::Command c;
  c.name = "file-server";
  c.usage =
      "[--domain <example.com>] [--root <path>] [--listen <addr>] [--browse] [--reveal-symlinks] [--access-log] "
      "[--precompressed]";
  c.short_text = "Spins up a production-ready file server";
  c.long_text = std::string(kLongText);
  // Flags and the subcommand are attached by this callback, when it is handed the command's node
  // in the tree. The names must match those cmdFileServer asks for, since they are looked up as
  // strings.
  c.tree_func = [](lib::cli::Command& node) {
    lib::cli::FlagSet& fs = node.flags();
    fs.String("domain", 'd', "", "Domain name at which to serve the files");
    fs.String("root", 'r', "", "The path to the root of the site").completeAsPath();
    fs.String("listen", 'l', "", "The address to which to bind the listener");
    fs.Bool("browse", 'b', false, "Enable directory browsing");
    fs.Bool("reveal-symlinks", 0, false, "Show symlink paths when browse is enabled.");
    fs.Bool("templates", 't', false, "Enable template rendering");
    fs.Bool("access-log", 'a', false, "Enable the access log");
    fs.Bool("debug", 'v', false, "Enable verbose debug logs");
    fs.Int("file-limit", 'f', 10000, "Max directories to read");
    fs.Bool("no-compress", 0, false, "Disable Zstandard and Gzip compression");
    fs.StringList("precompressed", 'p', {},
                  "Specify precompression file extensions. Compression preference implied from flag order.");
    node.run = cmd::WrapCommandFuncForTree(cmdFileServer);

    auto exp = std::make_unique<lib::cli::Command>("export-template");
    exp->short_text = "Exports the default file browser template";
    exp->example = "ferni file-server export-template > browse.html";
    exp->run = cmd::WrapCommandFuncForTree(cmdExportTemplate);
    // The parent takes ownership of the subcommand, so exp must be fully set up before this.
    node.addCommand(std::move(exp));
  };
  return c;
}

// Registers the command during static initialization, before main runs. Nothing reads the
// constant; it exists so that its initializer is executed.
[[maybe_unused]] const bool kRegistered = [] {
  cmd::RegisterCommand(fileServerCommand());
  return true;
}();

}  // namespace
}  // namespace ferni::fernihttp::fileserver
