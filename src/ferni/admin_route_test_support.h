// Helpers for tests of admin routes: a response writer that keeps what a
// handler writes, requests made in memory, running a handler on the process
// runtime (where blocking work can be handed off), and an app whose JSON
// takes any shape, so that documents can be edited freely.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferni/config_access.h"
#include "ferni/context.h"
#include "ferni/modules.h"
#include "ferni/process_runtime.h"
#include "lib/async/spawn.h"
#include "lib/async/task.h"
#include "lib/http/body.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/raw_json.h"
#include "lib/json/record.h"

namespace ferni::testing {

class RecordingWriter final : public lib::http::ResponseWriter {
 public:
  lib::http::Header& Header() override { return header; }
  lib::async::Task<Error> WriteHeader(int code) override {
    if (status == 0) status = code;
    co_return Error{};
  }
  lib::async::Task<Error> Write(std::span<const char> data) override {
    if (status == 0) status = 200;
    body.append(data.data(), data.size());
    co_return Error{};
  }

  lib::http::Header header;
  int status = 0;
  std::string body;
};

// A request for target ("/config/apps") carrying body with its length.
inline lib::http::Request MakeRequest(std::string_view method, std::string_view target, std::string body = {},
                                      std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) {
  lib::Result<lib::http::Request> r = lib::http::NewRequest(method, "http://localhost:2019" + std::string(target));
  if (!r) throw std::runtime_error(r.error().message());
  r->header = lib::http::Header(fields);
  r->content_length = static_cast<int64_t>(body.size());
  r->body = lib::http::BodyFromString(std::move(body));
  return std::move(*r);
}

// Runs the task on a loop of the process runtime and waits for its result.
template <class T>
T RunOnRuntime(lib::async::Task<T> task) {
  return lib::async::SpawnFuture(ProcessRuntime().LoopAt(0).Executor(), std::move(task)).get();
}

// The HTTP status an admin route's error stands for (0 without error) and the
// text a client would see.
inline int StatusOf(const Error& err) {
  if (!err) return 0;
  const APIError* api = lib::As<APIError>(err);
  if (!api || api->http_status == 0) return 500;
  return api->http_status;
}

// The app "admin_api_test": members of any shape; "fail" refuses to provision.
class ConfigTestApp final : public Module, public Provisioner, public App {
 public:
  std::vector<lib::json::RawJSON> routes;
  lib::json::RawJSON data;
  std::string name;
  bool fail = false;

  static std::atomic<int>& Provisions() {
    static std::atomic<int> n{0};
    return n;
  }
  ModuleInfo FerniModule() const override { return MakeModuleInfo<ConfigTestApp>("admin_api_test"); }
  Error Provision(Context&) override {
    if (fail) return Error("provisioning refused");
    ++Provisions();
    return {};
  }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
};
FERNI_JSON_FIELDS(ConfigTestApp, (routes, "routes", omitempty), (data, "data", omitempty), (name, "name", omitempty),
                  (fail, "fail", omitempty));
inline const bool kConfigTestAppRegistered = (RegisterModule(ConfigTestApp()), true);

}  // namespace ferni::testing
