// The config loader "ferni.config_loaders.http": fetches the configuration
// from an HTTP endpoint (retrying failures), adapts it when it is not JSON,
// and hands it to the core like any other configuration change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ferni/lifecycle.h"
#include "ferni/modules.h"
#include "lib/http/client/client.h"
#include "lib/json/record.h"
#include "lib/time/duration.h"

namespace ferni::ferniconfig {

// The TLS client settings of the loader.
struct HTTPLoaderTLS {
  // Present the instance's admin identity certificates.
  bool use_server_identity = false;
  // A client certificate and its key (PEM files); used only when both are set.
  std::string client_certificate_file;
  std::string client_certificate_key_file;
  // The only roots trusted for the server's certificate, when any.
  std::vector<std::string> root_ca_pem_files;
};
FERNI_JSON_FIELDS(HTTPLoaderTLS, (use_server_identity, "use_server_identity", omitempty),
                  (client_certificate_file, "client_certificate_file", omitempty),
                  (client_certificate_key_file, "client_certificate_key_file", omitempty),
                  (root_ca_pem_files, "root_ca_pem_files", omitempty));

class HTTPLoader final : public Module, public ConfigLoader {
 public:
  // Placeholders are replaced in the method, the URL and the headers.
  std::string method;  // GET when empty
  std::string url;
  std::map<std::string, std::vector<std::string>> header;
  lib::Duration timeout;  // of the whole request; zero: none
  // The adapter for the body; empty: the response's Content-Type decides.
  std::string adapter;
  std::optional<HTTPLoaderTLS> tls;

  ModuleInfo FerniModule() const override;
  // Fetches, adapts and returns the configuration. Blocks until then: never
  // call it on an event loop.
  Result<std::optional<std::string>> LoadConfig(Context& ctx) override;

  // A client with the loader's timeout and, with TLS settings, a transport
  // of its own (no proxy). Blocks (reads files, may obtain the identity).
  Result<lib::http::Client> makeClient(Context& ctx) const;
};
FERNI_JSON_FIELDS(HTTPLoader, (method, "method", omitempty), (url, "url", omitempty), (header, "header", omitempty),
                  (timeout, "timeout", omitempty), (adapter, "adapter", omitempty), (tls, "tls", omitempty));

// The largest configuration the loader accepts.
inline constexpr int64_t kMaxLoadedConfigBytes = 32 << 20;

// Sends req until an attempt succeeds (status 200-499) or ten have failed,
// waiting 500 ms between attempts unless ctx ends first.
lib::async::Task<Result<lib::http::ResponsePtr>> doHttpCallWithRetries(const lib::async::Ctx& ctx,
                                                                       lib::http::Client& client,
                                                                       lib::http::Request& req);
// One attempt: the response when its status is 200-499, else an error.
lib::async::Task<Result<lib::http::ResponsePtr>> attemptHttpCall(lib::http::Client& client, lib::http::Request& req);

}  // namespace ferni::ferniconfig
