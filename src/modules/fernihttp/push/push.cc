/*
 * Pushes resources to HTTP/2 clients, both configured ones and those a response names in its Link
 * fields. The directive parser fills a Handler, and Provision prepares its logger and header
 * operations. ServeHTTP then pushes the configured resources and runs the next handler behind a
 * linkPusher, which acts when the status line is written. One PushOptions object in ServeHTTP's
 * frame serves both rounds; its header map stays the same and its method changes. Requests that
 * carry kPushHeader go straight on to the next handler, so one push does not set off another.
 */
#include "modules/fernihttp/push/push.h"

#include <array>
#include <utility>

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/strings.h"
#include "modules/fernihttp/headers/voviridod.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/server.h"
#include "modules/fernihttp/server_logs.h"

namespace ferni::fernihttp::push {
namespace {

// Request fields that pushed requests inherit, in this order.
constexpr std::array<std::string_view, 5> kCopiedFields = {"Accept-Encoding", "Accept-Language", "Accept",
                                                            "Cache-Control", "User-Agent"};

// Needs the concrete Server, since the log settings are not part of the interface. A null server,
// another server type or absent log settings all come out as false.
bool shouldLogCredentials(const lib::http::Request& r) {
  const auto* srv = dynamic_cast<const Server*>(GetServer(r));
  return srv && srv->logs && srv->logs->should_log_credentials;
}

lib::Result<std::shared_ptr<MiddlewareHandler>> parseVoviridod(ferniconfig::httpfernifile::Helper& h) {
  h.Next();  // the directive's name
  auto handler = std::make_shared<Handler>();
  if (h.NextArg()) {
    handler->resources.push_back(Resource{.method = {}, .target = h.Val()});
    // More would hide the block that may follow.
    if (h.NextArg()) return h.ArgErr();
  }
  while (h.NextBlock(0)) {
    const std::string token = h.Val();
    // Only these two exact words are methods. Any other token that opens a line, apart from
    // "headers", is itself a target and is stored with an empty method.
    if (token == "GET" || token == "HEAD") {
      if (!h.NextArg()) return h.ArgErr();
      handler->resources.push_back(Resource{.method = token, .target = h.Val()});
      continue;
    }
    if (token == "headers") {
      if (h.NextArg()) return h.ArgErr();
      // The depth is taken before the loop starts, so NextBlock stops at the closing brace of
      // "headers" and the outer loop goes on with the lines after it.
      for (int nesting = h.Nesting(); h.NextBlock(nesting);) {
        std::string field = h.Val();
        if (field.ends_with(':')) field.pop_back();
        std::string value;
        // Optional, to tell "X-C a b", a search and replace, from "X-B 2", which just sets a
        // value. For "-User-Agent" the value stays empty too.
        std::optional<std::string> replacement;
        if (h.NextArg()) value = h.Val();
        if (h.NextArg()) replacement = h.Val();
        if (h.NextArg()) return h.ArgErr();
        // Created by the first field line, so an empty "headers" block leaves the option unset.
        if (!handler->headers) handler->headers.emplace();
        if (lib::Error err = headers::applyHeaderOp(*handler->headers, nullptr, field, value, replacement))
          return h.Err(err.message());
      }
      continue;
    }
    handler->resources.push_back(Resource{.method = {}, .target = token});
  }
  return std::shared_ptr<MiddlewareHandler>(std::move(handler));
}

}  // namespace

FERNI_REGISTER_MODULE(Handler);
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("push", parseVoviridod));

ModuleInfo Handler::FerniModule() const { return MakeModuleInfo<Handler>("http.handlers.push"); }

lib::Error Handler::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (headers) {
    if (lib::Error err = headers->Provision(ctx)) return lib::Errorf("provisioning header operations: %v", err);
  }
  return {};
}

lib::async::Task<lib::Error> Handler::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                fernihttp::Handler& next) {
  // Presence of the field is enough, whatever its value. In both cases w is passed on unwrapped,
  // so Link fields are not pushed either.
  lib::http::Pusher* pusher = lib::http::FindCapability<lib::http::Pusher>(w);
  if (!pusher || r.header.Has(kPushHeader)) co_return co_await next.ServeHTTP(w, r);

  Replacer* repl = GetReplacer(r);
  lib::http::PushOptions options;
  options.header.Set(kPushHeader, "1");
  for (std::string_view name : kCopiedFields)
    for (std::string_view v : r.header.Values(name)) options.header.Add(name, v);
  // Applied after the inherited fields are copied, so that an operation can override them:
  // deleting User-Agent removes the value just taken from the request.
  if (headers) {
    if (repl) {
      headers->ApplyTo(options.header, *repl);
    } else {
      headers->ApplyTo(options.header, Replacer());
    }
  }

  const bool debug = logger_.Enabled(lib::log::Level::kDebug);
  const bool log_credentials = debug && shouldLogCredentials(r);
  std::string target;
  for (const Resource& res : resources) {
    if (debug) {
      const LoggableHTTPHeader push_headers(options.header, log_credentials);
      logger_.Debug("pushing resource", lib::log::String("uri", r.request_uri),
                    lib::log::String("push_method", res.method), lib::log::String("push_target", res.target),
                    lib::log::Object("push_headers", push_headers));
    }
    // Placeholders are resolved against the triggering request, and an unknown one becomes ".":
    // "/{nope}/b" is pushed as "/./b". The debug entry above shows the target before this step.
    target = repl ? repl->ReplaceAll(res.target, ".") : res.target;
    options.method = res.method;
    // A refused push (push turned off, HTTP/1.1) ends the batch quietly.
    if (co_await pusher->Push(target, options)) break;
  }

  // lp holds references to options and to this call's arguments, so it must not be used once next
  // has finished. It is installed even after a refused push above, and Link fields then get their
  // own attempt.
  linkPusher lp(w, *this, *pusher, options, r);
  co_return co_await next.ServeHTTP(lp, r);
}

// Splits at commas, then at semicolons. "</a>; rel=preload; nopush, </b>" gives /a with
// rel=preload and nopush=nopush, then /b without parameters.
std::vector<linkResource> parseLinkHeader(std::string_view value) {
  std::vector<linkResource> out;
  if (value.empty()) return out;
  for (std::string_view piece : lib::Split(value, ",")) {
    const size_t lt = piece.find('<');
    const size_t gt = piece.find('>');
    // Without the order check, a ">" ahead of "<" would make the unsigned length below wrap
    // around.
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) continue;
    linkResource res;
    res.uri = std::string(lib::TrimSpace(piece.substr(lt + 1, gt - lt - 1)));
    for (std::string_view part : lib::Split(lib::TrimSpace(piece.substr(gt + 1)), ";")) {
      part = lib::TrimSpace(part);
      // A parameter without "=" gets its own name as its value, so flags such as nopush can be
      // found by key.
      std::string_view name = part, val = part;
      if (const size_t eq = part.find('='); eq != std::string_view::npos) {
        name = lib::TrimSpace(part.substr(0, eq));
        val = lib::TrimSpace(part.substr(eq + 1));
      }
      if (name.empty()) continue;
      res.params[std::string(name)] = std::string(val);
    }
    out.push_back(std::move(res));
  }
  return out;
}

lib::async::Task<lib::Error> linkPusher::WriteHeader(int status) {
  const lib::http::Header& header = w_->Header();
  // The mark lives on the request, not on this writer, so that a second push handler in the chain,
  // or a final status after a 103, does not push the same links again.
  if (header.Has("Link") && !GetVar(r_, kPushedLinkVar)) {
    std::vector<std::string> links;
    for (std::string_view v : header.Values("Link")) links.emplace_back(v);
    handler_.logger().Debug("pushing Link resources", lib::log::Strings("linked", std::span<const std::string>(links)));
    SetVar(r_, kPushedLinkVar, PlaceholderValue(true));
    co_await pushLinks(links);
  }
  co_return co_await w_->WriteHeader(status);
}

lib::async::Task<void> linkPusher::pushLinks(const std::vector<std::string>& links) {
  // The options are shared with the configured pushes, whose last method, HEAD for instance, would
  // otherwise carry over.
  options_.method.clear();
  for (const std::string& value : links) {
    for (const linkResource& res : parseLinkHeader(value)) {
      if (res.params.contains("nopush")) continue;
      // Only this origin's resources can be pushed.
      if (res.uri.starts_with("//") || res.uri.starts_with("http://") || res.uri.starts_with("https://")) continue;
      // Gives up on all remaining links, not just those of this field value. The error goes no
      // further, and WriteHeader still sends the status.
      if (co_await pusher_.Push(res.uri, options_)) co_return;
    }
  }
}

}  // namespace ferni::fernihttp::push
