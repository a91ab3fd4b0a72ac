// The FastCGI transport of the reverse proxy
// ("http.reverse_proxy.transport.fastcgi"): builds the CGI/1.1 environment
// of each request, dials the application server over TCP or a unix socket
// and hands environment and body to the FastCGI client.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/http/client/transport_dial.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/log/marshal.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/fileserver/match_template.h"
#include "modules/fernihttp/reverseproxy/fastcgi/record.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

// Variable names, looked up by view.
using envNames = std::set<std::string, std::less<>>;

class Transport final : public Module,
                        public Provisioner,
                        public RoundTripper,
                        public BufferedTransport,
                        public ContentLengthRequiredTransport,
                        public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string root;                        // "root"; default "{http.vars.root}"
  std::vector<std::string> split_path;     // "split_path"
  bool resolve_root_symlink = false;       // "resolve_root_symlink"
  std::map<std::string, std::string> env;  // "env"
  lib::Duration dial_timeout;              // "dial_timeout"; default 3s
  lib::Duration read_timeout;              // "read_timeout"
  lib::Duration write_timeout;             // "write_timeout"
  bool capture_stderr = false;             // "capture_stderr"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> RoundTrip(lib::http::Request& req) override;
  std::pair<int64_t, int64_t> DefaultBufferSizes() const override { return {4096, 0}; }
  bool RequiresContentLength() const override { return true; }
  //   fastcgi { root <path>; split <suffixes...>; env <name> <value>; resolve_root_symlink;
  //             dial_timeout|read_timeout|write_timeout <duration>; capture_stderr }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The environment of a request (the rewritten one the proxy sends).
  lib::Result<envVars> buildEnv(const lib::http::Request& r) const;
  // Where the script part of a path ends (lower-cased suffixes): the index
  // after the first suffix found, trying them in order; -1 when none is found.
  static std::ptrdiff_t splitPos(const std::vector<std::string>& split, std::string_view path);

 private:
  // root, compiled at provisioning.
  fileserver::matchTemplate root_template_;
  std::string server_software_;
  // The names env sets, for the log (a request may outlive its transport's
  // configuration while it drains).
  std::shared_ptr<const envNames> configured_names_;
  lib::http::DialerOptions dialer_;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(Transport, (root, "root", omitempty), (split_path, "split_path", omitempty),
                  (resolve_root_symlink, "resolve_root_symlink", omitempty), (env, "env", omitempty),
                  (dial_timeout, "dial_timeout", omitempty), (read_timeout, "read_timeout", omitempty),
                  (write_timeout, "write_timeout", omitempty), (capture_stderr, "capture_stderr", omitempty));

// An environment as a log object: one string per variable. Credential
// headers, and the values the configuration's env set (secrets often live
// there), are written empty unless credentials may be logged.
class loggableEnv final : public lib::log::ObjectMarshaler {
 public:
  loggableEnv(std::shared_ptr<const envVars> vars, std::shared_ptr<const envNames> configured,
              bool log_credentials)
      : vars_(std::move(vars)), configured_(std::move(configured)), log_credentials_(log_credentials) {}
  lib::Error MarshalLogObject(lib::log::ObjectEncoder& enc) const override;

 private:
  std::shared_ptr<const envVars> vars_;
  std::shared_ptr<const envNames> configured_;
  bool log_credentials_;
};

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
