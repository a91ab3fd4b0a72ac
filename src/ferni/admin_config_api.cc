#include "ferni/admin_config_api.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ferni/admin.h"
#include "ferni/admin_body.h"
#include "ferni/config_access.h"
#include "ferni/exit.h"
#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "lib/async/blocking.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/base/strings.h"
#include "lib/log/logger.h"

namespace ferni {

using lib::Errorf;

namespace {

// A double quote, the path, a space, the hash in 16 hex digits, a double quote:
// a client echoes it in If-Match to guard the part of the document it read.
std::string makeEtag(std::string_view path, uint64_t hash) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  std::string tag;
  tag.reserve(path.size() + 20);
  tag += '"';
  tag += path;
  tag += ' ';
  tag.append(hex, 16);
  tag += '"';
  return tag;
}

lib::async::Task<Error> getConfig(lib::http::ResponseWriter& w, lib::http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  BufferPool::Lease buf = adminResponseBuffers().Get();
  // Readers wait while a change runs, reload included: off the event loop.
  Error err = co_await lib::async::RunBlocking([&] { return readConfig(r.url.path, &*buf); });
  if (err) co_return MakeAPIError(400, err);
  w.Header().Set("Etag", makeEtag(r.url.path, lib::XXHash64(*buf, 0)));
  if (Error werr = co_await w.WriteString(*buf)) co_return MakeAPIError(500, werr);
  co_return Error();
}

lib::async::Task<Error> changeConfigByRequest(lib::http::ResponseWriter& w, lib::http::Request& r) {
  BufferPool::Lease body = adminRequestBuffers().Get();
  if (r.method != "DELETE") {
    std::string_view type = r.header.Get("Content-Type");
    if (type.find("/json") == std::string_view::npos)
      co_return MakeAPIError(400, Errorf("unacceptable content-type: %v; 'application/json' required", type));
    if (Error err = co_await readAdminRequestBody(w, r, *body)) co_return err;
  }
  const bool forced = forceReloadRequested(r);
  const std::string if_match(r.header.Get("If-Match"));
  Error err = co_await lib::async::RunBlocking(
      [&] { return changeConfig(r.method, r.url.path, *body, if_match, forced); });
  if (err && !lib::Is(err, errConfigUnchanged())) co_return err;
  ClearLastConfigIfDifferent(r.header.Get("Ferni-Config-Source-File"), r.header.Get("Ferni-Config-Source-Adapter"));
  co_return Error();
}

}  // namespace

lib::async::Task<Error> handleConfig(lib::http::ResponseWriter& w, lib::http::Request& r) {
  const std::string& m = r.method;
  if (m == "GET") co_return co_await getConfig(w, r);
  if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") co_return co_await changeConfigByRequest(w, r);
  co_return MakeAPIError(405, Errorf("method %s not allowed", m));
}

lib::async::Task<Error> handleConfigID(lib::http::ResponseWriter&, lib::http::Request& r) {
  std::vector<std::string_view> parts = lib::Split(r.url.path, "/");
  if (parts.size() < 3 || parts[2].empty())
    co_return MakeAPIError(400, Error("request path is missing object ID"));
  if (!parts[0].empty() || parts[1] != "id") co_return MakeAPIError(400, Error("malformed object path"));

  const std::string id(parts[2]);
  std::optional<std::string> found = co_await lib::async::RunBlocking([&] { return configObjectPath(id); });
  if (!found) co_return MakeAPIError(404, Errorf("unknown object ID '%s'", id));

  parts.erase(parts.begin(), parts.begin() + 3);
  parts.insert(parts.begin(), *found);
  std::string path = lib::PathJoinParts(parts);
  // ".." segments must not lead the request out of the configuration tree.
  if (path != "/config" && !path.starts_with("/config/")) co_return MakeAPIError(400, Error("malformed object path"));
  r.url.path = std::move(path);
  r.url.raw_path.clear();
  co_return ErrInternalRedirect();
}

lib::async::Task<Error> handleStop(lib::http::ResponseWriter&, lib::http::Request& r) {
  if (r.method != "POST") co_return MakeAPIError(405, Error("method not allowed"));
  // Stops the running configuration before returning; the admin servers stop
  // and the process exits in the background, so this reply still goes out.
  co_await exitProcess(lib::async::Background(), lib::log::Log().Named("admin.api"));
  co_return Error();
}

}  // namespace ferni
