/*
 * Loads a configuration over HTTP for a caller that may block. LoadConfig builds the client and
 * the request on the calling thread, starts fetch on one of the process's event loops and waits
 * for its result. fetch runs the attempts through doHttpCallWithRetries and reads the body, which
 * LoadConfig then adapts according to its content type. Failures at any step are returned as
 * errors, while adapter warnings are only logged.
 */
#include "ferniconfig/httploader.h"

#include <chrono>
#include <memory>
#include <utility>

#include "ferni/admin_identity.h"
#include "ferni/context.h"
#include "ferni/process_runtime.h"
#include "ferni/replacer.h"
#include "ferniconfig/admin_load.h"
#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/async/timer.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/crypto/cert_pool.h"
#include "lib/tls/certified_key.h"

namespace ferni::ferniconfig {
namespace {

constexpr int kMaxAttempts = 10;
constexpr auto kRetryDelay = std::chrono::milliseconds(500);
// Certificate and key files are small; anything larger is not one.
constexpr size_t kMaxPEMFileBytes = 1 << 20;

Result<std::vector<std::shared_ptr<const lib::tls::CertifiedKey>>> clientCertificates(const HTTPLoaderTLS& tls,
                                                                                      Context& ctx,
                                                                                      const Module* loader) {
  // The server identity takes precedence: when it is requested, the certificate files are not
  // read, and a failure to get it does not fall back to them.
  if (tls.use_server_identity) {
    auto creds = IdentityCredentials(ctx, ctx.Logger(loader));
    if (!creds) return lib::Errorf("getting server identity credentials: %v", creds.error());
    return std::move(*creds);
  }
  // An empty list is a valid result and means that no client certificate is configured.
  if (tls.client_certificate_file.empty() || tls.client_certificate_key_file.empty())
    return std::vector<std::shared_ptr<const lib::tls::CertifiedKey>>{};
  Result<std::string> cert = lib::ReadFile(tls.client_certificate_file, kMaxPEMFileBytes);
  if (!cert) return cert.error();
  Result<std::string> key = lib::ReadFile(tls.client_certificate_key_file, kMaxPEMFileBytes);
  if (!key) return key.error();
  Result<std::shared_ptr<const lib::tls::CertifiedKey>> pair = lib::tls::CertifiedKey::FromPEM(*cert, *key);
  if (!pair) return pair.error();
  return std::vector<std::shared_ptr<const lib::tls::CertifiedKey>>{std::move(*pair)};
}

// An unreadable file fails the whole pool. If no file yields a certificate, the pool is still
// returned, with nothing in it.
Result<std::shared_ptr<const lib::crypto::CertPool>> rootPool(const std::vector<std::string>& files) {
  auto pool = std::make_shared<lib::crypto::CertPool>();
  for (const std::string& file : files) {
    Result<std::string> pem = lib::ReadFile(file, kMaxPEMFileBytes);
    if (!pem) return lib::Errorf("failed reading ca cert: %v", pem.error());
    // A file without (valid) certificates adds nothing.
    (void)pool->AppendPEM(*pem);
  }
  return std::shared_ptr<const lib::crypto::CertPool>(std::move(pool));
}

// The fetch itself, on an event loop: request, retries, body.
struct Fetched {
  std::string body;
  std::string content_type;
};
// The parameters are taken by value so that the coroutine owns them: it runs on another thread's
// loop, and the retry coroutine it awaits holds references to them.
lib::async::Task<Result<Fetched>> fetch(lib::async::Ctx ctx, lib::http::Client client, lib::http::Request req) {
  Result<lib::http::ResponsePtr> resp = co_await doHttpCallWithRetries(ctx, client, req);
  if (!resp) co_return resp.error();
  // Statuses 400 to 499 arrive here as responses, not as failed attempts. A 404 therefore ends the
  // load after one request, while a 503 is retried.
  if ((*resp)->status_code >= 400) co_return lib::Errorf("server responded with HTTP %d", (*resp)->status_code);
  Fetched out;
  out.content_type = std::string((*resp)->header.Get("Content-Type"));
  // Reading the body is outside the retry loop, so a connection that breaks here, or a body over
  // the limit, fails the load without a new request.
  Result<std::string> body = co_await lib::http::ReadBodyLimited(**resp, kMaxLoadedConfigBytes);
  if (!body) co_return body.error();
  out.body = std::move(*body);
  co_return out;
}

}  // namespace

FERNI_REGISTER_MODULE(HTTPLoader);

ModuleInfo HTTPLoader::FerniModule() const { return MakeModuleInfo<HTTPLoader>("ferni.config_loaders.http"); }

Result<std::optional<std::string>> HTTPLoader::LoadConfig(Context& ctx) {
  // The get() below blocks the thread. On an event loop it would stall the loop's other work, and
  // would never return if the fetch were placed on that same loop.
  if (lib::async::Loop::Current()) return Error("the http config loader cannot wait on an event loop");
  std::shared_ptr<Replacer> repl = NewReplacer();
  Result<lib::http::Client> client = makeClient(ctx);
  if (!client) return client.error();

  std::string request_method = repl->ReplaceAll(method, "");
  // Checked after the replacement, so a placeholder that resolves to nothing also gives GET.
  if (request_method.empty()) request_method = "GET";
  Result<lib::http::Request> req = lib::http::NewRequest(request_method, repl->ReplaceAll(url, ""));
  if (!req) return req.error();
  req->SetContext(ctx.ctx());
  for (const auto& [name, values] : header) {
    const std::string replaced_name = repl->ReplaceAll(name, "");
    // Add keeps earlier values, so a header listed with two values is sent with both.
    for (const std::string& value : values) req->header.Add(replaced_name, repl->ReplaceKnown(value, ""));
  }

  // Client and request are moved into the coroutine and must not be used afterwards. The context
  // given to fetch is the one set on the request, so it governs the pauses between attempts as
  // well.
  Result<Fetched> fetched = lib::async::SpawnFuture(ProcessRuntime().NextLoop().Executor(),
                                                    fetch(ctx.ctx(), std::move(*client), std::move(*req)))
                                .get();
  if (!fetched) return fetched.error();

  // A configured adapter overrides the response's Content-Type: "yaml" is handled as "text/yaml"
  // whatever the server sent.
  const std::string content_type = adapter.empty() ? fetched->content_type : "text/" + adapter;
  std::vector<Warning> warnings;
  // The body is adapted in place, which is why fetched->body is what gets returned below.
  if (Error err = adaptByContentType(content_type, fetched->body, &warnings)) return err;
  lib::log::Logger logger = ctx.Logger(this);
  for (const Warning& w : warnings) logger.Warn(w.String());
  return std::optional<std::string>(std::move(fetched->body));
}

Result<lib::http::Client> HTTPLoader::makeClient(Context& ctx) const {
  lib::http::ClientOptions options;
  options.timeout = timeout;
  // Without TLS settings no transport is set and the client keeps its default.
  if (tls) {
    lib::http::TransportOptions transport;
    Result<std::vector<std::shared_ptr<const lib::tls::CertifiedKey>>> certs = clientCertificates(*tls, ctx, this);
    if (!certs) return certs.error();
    transport.tls.certificates = std::move(*certs);
    // Roots are replaced only when files are named; otherwise the transport's own default applies.
    if (!tls->root_ca_pem_files.empty()) {
      Result<std::shared_ptr<const lib::crypto::CertPool>> roots = rootPool(tls->root_ca_pem_files);
      if (!roots) return roots.error();
      transport.tls.roots = std::move(*roots);
    }
    options.transport = std::make_shared<lib::http::Transport>(std::move(transport));
  }
  return lib::http::Client(std::move(options));
}

lib::async::Task<Result<lib::http::ResponsePtr>> doHttpCallWithRetries(const lib::async::Ctx& ctx,
                                                                       lib::http::Client& client,
                                                                       lib::http::Request& req) {
  for (int attempt = 1;; ++attempt) {
    Result<lib::http::ResponsePtr> resp = co_await attemptHttpCall(client, req);
    // The last attempt returns its error at once, without another pause. Earlier errors are
    // dropped, so the caller sees only the final one.
    if (resp || attempt == kMaxAttempts) co_return resp;
    // If the context ends during the pause, its error is returned instead of the last HTTP error.
    if (Error err = co_await lib::async::Sleep(ctx, kRetryDelay)) co_return err;
  }
}

lib::async::Task<Result<lib::http::ResponsePtr>> attemptHttpCall(lib::http::Client& client, lib::http::Request& req) {
  Result<lib::http::ResponsePtr> resp = co_await client.Do(req);
  if (!resp) co_return lib::Errorf("problem calling http loader url: %v", resp.error());
  const int status = (*resp)->status_code;
  // This range decides what is retried: 500 and above, or below 200, becomes an error and leads to
  // another attempt, while redirects and client errors go back to the caller as responses.
  if (status < 200 || status > 499) co_return lib::Errorf("bad response status code from http loader url: %v", status);
  co_return resp;
}

}  // namespace ferni::ferniconfig
