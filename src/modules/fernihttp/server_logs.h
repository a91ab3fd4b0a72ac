// Access, error and trace logs of a server: the `logs` settings, which child
// loggers a request's host picks, which requests are skipped, and the
// content of the entries.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/record.h"
#include "lib/log/field.h"
#include "lib/log/logger.h"
#include "lib/time/duration.h"

namespace ferni::lib::http {
class Request;
}
namespace ferni {
class Replacer;
}

namespace ferni::fernihttp {

class ResponseRecorder;

// One string or a list of strings in JSON.
struct StringArray {
  std::vector<std::string> values;
  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return values.empty(); }
};

struct ServerLogConfig {
  std::string default_logger_name;
  std::map<std::string, StringArray> logger_names;
  std::vector<std::string> skip_hosts;
  bool skip_unmapped_hosts = false;
  bool should_log_credentials = false;
  bool trace = false;

  // Lower-cases host keys and applies the default logger name.
  void normalizeLoggerNames();
  // The child loggers of base that receive entries for host.
  std::vector<lib::log::Logger> wrapLogger(const lib::log::Logger& base, std::string_view host) const;
  // Whether requests to host get no access log entry.
  bool skipHost(std::string_view host) const;
};
FERNI_JSON_FIELDS(ServerLogConfig, (default_logger_name, "default_logger_name", omitempty),
                  (logger_names, "logger_names", omitempty), (skip_hosts, "skip_hosts", omitempty),
                  (skip_unmapped_hosts, "skip_unmapped_hosts", omitempty),
                  (should_log_credentials, "should_log_credentials", omitempty), (trace, "trace", omitempty));

// The "request" object of log entries, rendered only when an entry is
// written; r must outlive the entry.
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
// "http.response.*" placeholders.
void logRequest(const AccessLogInput& in);

// The handler-error entry: status, message and fields.
struct ErrLogValues {
  int status = 500;
  std::string msg;
  std::vector<lib::log::Field> fields;
};
ErrLogValues errLogValues(const lib::Error& err);

}  // namespace ferni::fernihttp
