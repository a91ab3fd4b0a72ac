// The handler module "http.handlers.push": HTTP/2 server push of configured
// resources when a request arrives, and of the resources named by the Link
// fields of the response that follows.
//
//   push [<matcher>] [<resource>] {
//       [GET|HEAD] <resource>
//       headers {
//           [+|-]<field> [<value|regexp> [<replacement>]]
//       }
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "lib/http/header.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/headers/headers.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp::push {

// Marks pushed requests so that they never push again.
inline constexpr std::string_view kPushHeader = "Ferni-Push";
// Set once the Link fields of a response were pushed.
inline constexpr std::string_view kPushedLinkVar = "http.handlers.push.pushed_link";

struct Resource {
  // Empty: GET.
  std::string method;
  // A path; may hold placeholders.
  std::string target;
};
FERNI_JSON_FIELDS(Resource, (method, "method", omitempty), (target, "target", omitempty));

// Operations on the header fields of pushed requests; add, set, delete and
// replace stand directly inside "headers".
using HeaderConfig = headers::HeaderOps;

class Handler final : public Module, public Provisioner, public MiddlewareHandler {
 public:
  std::vector<Resource> resources;
  std::optional<HeaderConfig> headers;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;

  const lib::log::Logger& logger() const { return logger_; }

 private:
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(Handler, (resources, "resources", omitempty), (headers, "headers", omitempty));

// One entry of a Link field value.
struct linkResource {
  std::string uri;
  std::map<std::string, std::string> params;

  bool operator==(const linkResource&) const = default;
};

// The entries of one Link field value; malformed pieces are skipped.
std::vector<linkResource> parseLinkHeader(std::string_view value);

// Pushes the resources named by the response's Link fields when the status
// line is written, once per request.
class linkPusher final : public ResponseWriterWrapper {
 public:
  // options carries the push header map; its method is cleared for Link pushes.
  linkPusher(lib::http::ResponseWriter& w, const Handler& handler, lib::http::Pusher& pusher,
             lib::http::PushOptions& options, lib::http::Request& r)
      : ResponseWriterWrapper(w), handler_(handler), pusher_(pusher), options_(options), r_(r) {}

  lib::async::Task<lib::Error> WriteHeader(int status) override;
  lib::async::Task<lib::Error> Push(std::string_view target, const lib::http::PushOptions& options) override {
    return pusher_.Push(target, options);
  }

 private:
  lib::async::Task<void> pushLinks(const std::vector<std::string>& links);

  const Handler& handler_;
  lib::http::Pusher& pusher_;
  lib::http::PushOptions& options_;
  lib::http::Request& r_;
};

}  // namespace ferni::fernihttp::push
