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
  bool UseServerIdentity = false;
  // A client certificate and its key (PEM files); used only when both are set.
  std::string ClientCertificateFile;
  std::string ClientCertificateKeyFile;
  // The only roots trusted for the server's certificate, when any.
  std::vector<std::string> RootCAPEMFiles;
};
FERNI_JSON_FIELDS(HTTPLoaderTLS, (UseServerIdentity, "use_server_identity", omitempty),
                  (ClientCertificateFile, "client_certificate_file", omitempty),
                  (ClientCertificateKeyFile, "client_certificate_key_file", omitempty),
                  (RootCAPEMFiles, "root_ca_pem_files", omitempty));

class HTTPLoader final : public Module, public ConfigLoader {
 public:
  // Placeholders are replaced in the method, the URL and the headers.
  std::string Method;  // GET when empty
  std::string URL;
  std::map<std::string, std::vector<std::string>> Headers;
  lib::Duration Timeout;  // of the whole request; zero: none
  // The adapter for the body; empty: the response's Content-Type decides.
  std::string Adapter;
  std::optional<HTTPLoaderTLS> TLS;

  ModuleInfo FerniModule() const override;
  // Fetches, adapts and returns the configuration. Blocks until then: never
  // call it on an event loop.
  Result<std::optional<std::string>> LoadConfig(Context& ctx) override;

  // A client with the loader's timeout and, with TLS settings, a transport
  // of its own (no proxy). Blocks (reads files, may obtain the identity).
  Result<lib::http::Client> makeClient(Context& ctx) const;
};
FERNI_JSON_FIELDS(HTTPLoader, (Method, "method", omitempty), (URL, "url", omitempty), (Headers, "header", omitempty),
                  (Timeout, "timeout", omitempty), (Adapter, "adapter", omitempty), (TLS, "tls", omitempty));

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
