// The FastCGI client of one request in the responder role: writes the begin
// record, the environment and the body, then reads the application's
// response (its CGI header block, then the body, which streams). The
// connection is used once: the response body owns it and closes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/http/client/client_response.h"
#include "lib/log/logger.h"
#include "lib/net/deadline_conn.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/reverseproxy/fastcgi/reader.h"
#include "modules/fernihttp/reverseproxy/fastcgi/record.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

// Response header block bytes read at most.
inline constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;

class client : public std::enable_shared_from_this<client> {
 public:
  // logger receives standard error when capture_stderr is set.
  client(lib::net::ConnPtr conn, uint16_t request_id, bool capture_stderr, lib::log::Logger logger);

  // Validates CONTENT_LENGTH and writes the whole request; then the
  // response data stream.
  lib::async::Task<lib::Result<streamReader*>> Do(const envVars& env, lib::http::Reader* body);
  // Do, then the CGI header block as a response whose body streams the rest.
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> Request(const envVars& env, lib::http::Reader* body);

  lib::async::Task<lib::Result<lib::http::ResponsePtr>> Get(envVars& env, lib::http::Reader* body, int64_t length);
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> Head(envVars& env);
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> Options(envVars& env);
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> Post(envVars& env, std::string_view method,
                                                             std::string_view body_type, lib::http::Reader* body,
                                                             int64_t length);

  // Form values (name to values), URL-encoded and posted.
  using FormValues = std::map<std::string, std::vector<std::string>>;
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> PostForm(envVars& env, const FormValues& values);
  // Form values and local files (field name to path) as a multipart body.
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> PostFile(envVars& env, const FormValues& values,
                                                                 const std::map<std::string, std::string>& files);

  // Absolute deadlines from now; zero sets none.
  lib::Error SetReadTimeout(lib::Duration d);
  lib::Error SetWriteTimeout(lib::Duration d);

  lib::net::DeadlineConn& conn() { return conn_; }
  streamReader& reader() { return reader_; }
  const lib::log::Logger& logger() const { return logger_; }
  bool captureStderr() const { return capture_stderr_; }
  // The read deadline last set (a zero time point when none).
  lib::async::Clock::time_point readDeadline() const { return read_deadline_; }

 private:
  lib::net::DeadlineConn conn_;
  uint16_t req_id_;
  bool capture_stderr_;
  lib::log::Logger logger_;
  lib::async::Clock::time_point read_deadline_{};
  streamReader reader_;
};

// What the application's header block says about the response, parsed from
// the lines before the first empty one ("Name: value", continuation lines
// folded in); a block cut off by the end of the data counts as complete.
lib::Error parseCGIHeaderBlock(std::string_view block, lib::http::Header& out);
// Status and status text from a "Status" value ("404 Not Found", "404").
lib::Error parseStatus(std::string_view value, int& code, std::string& text);

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
