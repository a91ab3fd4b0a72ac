/*
 * Turns the command's choices into Server values and those into one JSON document. The body is
 * rendered and the handler serialized while a server is built, so a bad template stops there,
 * before respondConfig is reached. That function marshals the servers and sets them into a
 * hand-written frame.
 */
#include "modules/fernihttp/respond/server_config.h"

#include "lib/base/format.h"
#include "lib/json/record.h"
#include "modules/fernihttp/respond/body_template.h"
#include "modules/fernihttp/staticresp/static_response.h"

namespace ferni::fernihttp::respond {

lib::Result<std::shared_ptr<Server>> buildHTTPServer(int64_t n, unsigned port, const std::string& listen, int status,
                                                     const lib::http::Header& headers, std::string_view body,
                                                     bool access_log) {
  lib::Result<std::string> rendered = RenderBody(body, BodyData{n, port, listen});
  if (!rendered.ok()) return rendered.error();

  staticresp::StaticResponse respond;
  respond.status_code = WeakString(lib::Sprintf("%d", status));
  // Repeated names gather in one list instead of overwriting each other.
  for (const lib::http::Header::Field& f : headers.Fields()) respond.headers[f.name].push_back(f.value);
  respond.body = std::move(*rendered);
  lib::Result<std::string> object = lib::json::Marshal(respond);
  if (!object.ok()) return object.error();
  std::string handler = R"({"handler":"static_response")";
  // Splices two objects: substr(1) drops the second one's opening brace and keeps its closing one,
  // giving {"handler":"static_response","status_code":404}. An empty object would leave a comma
  // before the brace, hence the other branch.
  if (*object != "{}") handler += "," + object->substr(1);
  else handler += "}";

  auto s = std::make_shared<Server>();
  s->listen = {listen};
  s->read_header_timeout = lib::kSecond * 10;
  s->idle_timeout = lib::kSecond * 30;
  s->max_header_bytes = 10240;
  s->routes.emplace_back().handle.emplace_back(std::move(handler));
  s->automatic_https = lib::json::RawJSON(R"({"disable_redirects":true})");
  // An empty logs object, written as "logs":{}, is what turns access logging on.
  if (access_log) s->logs.emplace();
  return s;
}

lib::Result<std::string> respondConfig(const std::vector<std::shared_ptr<Server>>& servers, bool debug) {
  std::string json = R"({"admin":{"disabled":true,"config":{"persist":false}},"apps":{"http":{"servers":{)";
  for (size_t i = 0; i < servers.size(); ++i) {
    lib::Result<std::string> server = lib::json::Marshal(servers[i]);
    if (!server.ok()) return server.error();
    json += lib::Sprintf("%s\"static%d\":%s", i ? "," : "", i, *server);
  }
  // Closes servers, http and apps; the outermost object stays open for the logging section.
  json += "}}}";
  if (debug) json += R"(,"logging":{"logs":{"default":{"level":"DEBUG"}}})";
  json += "}";
  return json;
}

}  // namespace ferni::fernihttp::respond
