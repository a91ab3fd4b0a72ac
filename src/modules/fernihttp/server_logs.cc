#include "modules/fernihttp/server_logs.h"

#include "lib/http/request.h"
#include "lib/json/record.h"

namespace ferni::fernihttp {

lib::Error StringArray::UnmarshalJSON(std::string_view raw) {
  if (!raw.empty() && raw[0] == '"') {
    std::string s;
    if (lib::Error err = lib::json::Unmarshal(raw, s)) return err;
    values = {std::move(s)};
    return {};
  }
  return lib::json::Unmarshal(raw, values);
}

void StringArray::MarshalJSON(std::string& out) const { out += *lib::json::Marshal(values); }

void ServerLogConfig::normalizeLoggerNames() {}

std::vector<lib::log::Logger> ServerLogConfig::wrapLogger(const lib::log::Logger& base, std::string_view) const {
  return {base};
}

bool ServerLogConfig::skipHost(std::string_view) const { return false; }

lib::log::Field LoggableHTTPRequest(const lib::http::Request& r, bool) {
  return lib::log::String("uri", r.request_uri);
}

void logRequest(const AccessLogInput& in) { in.logger->Info("handled request"); }

ErrLogValues errLogValues(const lib::Error& err) {
  ErrLogValues v;
  v.msg = err.message();
  return v;
}

}  // namespace ferni::fernihttp
