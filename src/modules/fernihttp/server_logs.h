// Access, error and trace logs of a server: the `logs` settings, which child
// loggers a request's host picks, which requests are skipped, and the
// content of the entries.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/header.h"
#include "lib/json/record.h"
#include "lib/log/field.h"
#include "lib/log/logger.h"
#include "lib/log/marshal.h"
#include "lib/time/duration.h"

namespace ferni::lib::http {
class Request;
}
namespace ferni::lib::tls {
struct ConnectionState;
}
namespace ferni {
class Module;
class Replacer;
}  // namespace ferni

namespace ferni::fernihttp {

class ResponseRecorder;
struct AccessLogInput;

// One string or a list of strings in JSON; anything else is refused with
// "unsupported type".
struct StringArray {
  std::vector<std::string> values;
  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return values.empty(); }
};

struct ServerLogConfig {
  // Child logger for hosts no key of logger_names matches; empty: the
  // access (or error) logger itself.
  std::string default_logger_name;
  // Host (leftmost labels may be "*") -> child logger names.
  std::map<std::string, StringArray, std::less<>> logger_names;
  std::vector<std::string> skip_hosts;
  bool skip_unmapped_hosts = false;
  bool should_log_credentials = false;
  bool trace = false;

  // Lower-cases the keys of logger_names, merging the names of keys that
  // differ only in case (without repeats).
  void normalizeLoggerNames();
  // Makes, once, the children of these loggers that the configured names
  // select, so that requests only look them up. Optional: without it the
  // children are made when needed.
  void provisionLoggers(std::span<const lib::log::Logger> bases);

  // The logger names for a host (any case, no port): its key, else the
  // first of its forms with leftmost labels turned into "*" that is a key,
  // else default_logger_name alone. Valid while the settings live.
  std::span<const std::string> getLoggerHosts(std::string_view host) const;
  // The loggers that receive a request's entries: the names in its variable
  // "access_logger_names" when that is a list, else those of its host; the
  // empty name selects base itself.
  std::vector<lib::log::Logger> wrapLogger(const lib::log::Logger& base, const lib::http::Request& r) const;
  // The same for a host (without its port), ignoring the variable.
  std::vector<lib::log::Logger> wrapLogger(const lib::log::Logger& base, std::string_view host) const;
  // Whether requests to host (without its port) get no access log entry: a
  // host that a logger_names key matches is always logged; else skip_hosts,
  // then skip_unmapped_hosts decide.
  bool skipHost(std::string_view host) const;

 private:
  friend void logRequest(const AccessLogInput& in);

  // Calls fn for each logger of wrapLogger, without building the list.
  template <class F>
  void forEachLogger(const lib::log::Logger& base, const lib::http::Request& r, F&& fn) const;

  struct Children {
    lib::log::Logger base;
    std::vector<std::pair<std::string, lib::log::Logger>> named;
  };
  // Calls fn with base's child of that name (base itself for "").
  template <class F>
  void withChild(const lib::log::Logger& base, std::string_view name, F&& fn) const;

  std::vector<Children> children_;
};
FERNI_JSON_FIELDS(ServerLogConfig, (default_logger_name, "default_logger_name", omitempty),
                  (logger_names, "logger_names", omitempty), (skip_hosts, "skip_hosts", omitempty),
                  (skip_unmapped_hosts, "skip_unmapped_hosts", omitempty),
                  (should_log_credentials, "should_log_credentials", omitempty), (trace, "trace", omitempty));

// A header map as a log object: one array of values per name, names in the
// order they first appear; Authorization, Proxy-Authorization, Cookie and
// Set-Cookie show as ["REDACTED"] unless ShouldLogCredentials.
class LoggableHTTPHeader final : public lib::log::ObjectMarshaler {
 public:
  LoggableHTTPHeader(const lib::http::Header& header, bool should_log_credentials)
      : Header(&header), ShouldLogCredentials(should_log_credentials) {}
  lib::Error MarshalLogObject(lib::log::ObjectEncoder& enc) const override;

  const lib::http::Header* Header;
  bool ShouldLogCredentials;
};

// A TLS connection as a log object.
class LoggableTLSConnState final : public lib::log::ObjectMarshaler {
 public:
  explicit LoggableTLSConnState(const lib::tls::ConnectionState& state) : State(&state) {}
  lib::Error MarshalLogObject(lib::log::ObjectEncoder& enc) const override;

  const lib::tls::ConnectionState* State;
};

// A request as a log object, rendered from the request when an entry is
// written: remote address, client address, request line, headers, TLS.
// Method, target and remote address show the request as the server took
// it, before handlers changed them.
class LoggableHTTPRequestObject final : public lib::log::ObjectMarshaler {
 public:
  LoggableHTTPRequestObject(const lib::http::Request& r, bool should_log_credentials)
      : Request(&r), ShouldLogCredentials(should_log_credentials) {}
  lib::Error MarshalLogObject(lib::log::ObjectEncoder& enc) const override;

  const lib::http::Request* Request;
  bool ShouldLogCredentials;
};

// The field "request" of log entries (a LoggableHTTPRequestObject that the
// field keeps), rendered only when an entry is written; r must outlive the
// entry.
lib::log::Field LoggableHTTPRequest(const lib::http::Request& r, bool should_log_credentials);

// What the access log entry of one request is made from.
struct AccessLogInput {
  const lib::log::Logger* logger = nullptr;  // the server's access logger
  const ServerLogConfig* config = nullptr;
  const lib::http::Request* request = nullptr;  // as received (restored after a chain error)
  ResponseRecorder* recorder = nullptr;
  lib::Duration duration;
  Replacer* replacer = nullptr;
  int64_t bytes_read = -1;  // -1: the request had no body
  bool should_log_credentials = false;
  lib::Error write_error;   // from the flush check
};
// Writes the access log entry ("handled request", or "NOP" for a request no
// route answered) to the loggers of the request's host, and sets the
// "http.response.*" placeholders. Nothing at all when the variable
// "log_skip" is true.
void logRequest(const AccessLogInput& in);

// The handler-error entry: status, message and fields. As an object it is
// the "first_error" of an entry about error routes that failed too: "msg"
// then the fields.
struct ErrLogValues final : lib::log::ObjectMarshaler {
  int status = 500;
  std::string msg;
  // "status", "err_id", "err_trace" for a handler error, else "error". They
  // refer into err, so they stay valid as long as this value.
  std::vector<lib::log::Field> fields;
  lib::Error err;

  lib::Error MarshalLogObject(lib::log::ObjectEncoder& enc) const override;
};
ErrLogValues errLogValues(const lib::Error& err);
// Its status alone: a handler error's own (500 when it has none), else 500.
int errLogStatus(const lib::Error& err);

// The trace entry before a handler module runs: at debug level, the
// module's name as message and the module's settings as "module".
void logTraceEntry(const lib::log::Logger& trace_logger, const Module& handler, const lib::http::Request& r,
                   bool should_log_credentials);

}  // namespace ferni::fernihttp
