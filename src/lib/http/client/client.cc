/*
 * Sends a request through the transport and follows redirects until a final response, an error or
 * the policy ends the chain. Do, Get, Head and Post each prepare a shared request and hand it to
 * send, which runs the loop. Each round resolves Location against the current URL, builds the next
 * request from the current one and asks the policy before the old response is drained. One context
 * serves the whole chain, so the time limit is not renewed per redirect. The response that is
 * returned owns the request it answers.
 */
#include "lib/http/client/client.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/header.h"

namespace ferni::lib::http {

namespace {

constexpr int kMaxRedirects = 10;
// Of a redirect response's body, this much is read so that its connection
// can serve the next request; longer bodies cost the connection.
constexpr int64_t kRedirectDrain = 2 << 10;

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // For "/a/b/../c", out holds "/a/b" when "/../c" is reached; in becomes "/c", out is cut to
  // "/a", and the result is "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t slash = out.rfind('/');
      // With nothing left to cut, out just stays empty, so extra ".." segments cannot climb above
      // the root.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash goes with its segment and every round takes
      // at least one character.
      const std::size_t next = in.find('/', 1);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// "GET" -> "Get", for error texts.
std::string methodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = ToLowerASCII(method);
  out[0] = ToUpperASCII(out[0]);
  return out;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Error defaultPolicy(const Request&, const std::vector<const Request*>& via) {
  if (via.size() >= static_cast<std::size_t>(kMaxRedirects)) return Errorf("stopped after %d redirects", kMaxRedirects);
  return {};
}

async::Task<void> drainAndClose(Response& resp) {
  std::string scratch;
  // An unknown length (negative) is not drained either, as it could be endless. A failed read does
  // not matter, since the body is closed next.
  if (resp.content_length >= 0 && resp.content_length <= kRedirectDrain) (void)co_await ReadAll(*resp.body, scratch, kRedirectDrain);
  (void)resp.body->Close();
}

}  // namespace

// A single shared value, which send recognises with Is, so a policy may also wrap it.
const Error& ErrUseLastResponse() {
  static const Error e = Error::Lasting("http: use last response");
  return e;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  Result<URL> parsed = ParseURL(ref);
  if (!parsed.ok()) return parsed.error();
  URL r = std::move(*parsed);
  URL t;
  // A reference with its own scheme is absolute and takes nothing from the base.
  if (!r.scheme.empty()) {
    t = r;
    if (Error err = t.SetPath(removeDotSegments(r.EscapedPath()))) return err;
    return t;
  }
  t.scheme = base.scheme;
  // A reference such as "//other/x" takes only the scheme from the base.
  if (!r.host.empty() || r.user) {
    t.user = r.user;
    t.host = r.host;
    if (Error err = t.SetPath(removeDotSegments(r.EscapedPath()))) return err;
    t.raw_query = r.raw_query;
  } else {
    t.user = base.user;
    t.host = base.host;
    const std::string rpath = r.EscapedPath();
    if (rpath.empty()) {
      if (Error err = t.SetPath(base.EscapedPath())) return err;
      t.raw_query = r.raw_query.empty() && !r.force_query ? base.raw_query : r.raw_query;
    } else {
      std::string merged;
      if (rpath.starts_with('/')) {
        merged = rpath;
      } else {
        const std::string bpath = base.EscapedPath();
        const std::size_t slash = bpath.rfind('/');
        // The reference replaces what follows the base's last slash; a base without a path counts
        // as "/".
        merged = slash == std::string::npos ? "/" + rpath : bpath.substr(0, slash + 1) + rpath;
      }
      if (Error err = t.SetPath(removeDotSegments(merged))) return err;
      t.raw_query = r.raw_query;
    }
  }
  t.force_query = r.force_query;
  t.fragment = r.fragment;
  t.raw_fragment = r.raw_fragment;
  return t;
}

// Built on the first call and shared from then on, so clients without a transport of their own use
// the same one.
std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = [] {
    TransportOptions o;
    o.proxy = ProxyFromEnvironment();
    return std::make_shared<Transport>(std::move(o));
  }();
  return t;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // Filling both defaults here lets send and transport() use them without checking for null.
  if (!options_.transport) options_.transport = DefaultTransport();
  if (!options_.check_redirect) options_.check_redirect = defaultPolicy;
}

async::Task<Result<ResponsePtr>> Client::Do(Request& req) {
  // The client's own copy carries the time limit and may be replaced by
  // redirected ones; the caller's request is left as it was.
  auto first = std::make_shared<Request>(req);
  co_return co_await send(std::move(first));
}

// The request must not be shared with the caller, because its context may be replaced here.
async::Task<Result<ResponsePtr>> Client::send(std::shared_ptr<Request> cur) {
  async::Ctx ctx = cur->Context();
  if (options_.timeout > Duration()) {
    // The limit's cancel function is dropped on purpose: the limit must
    // outlive this call, as it bounds reading the body too.
    ctx = async::WithTimeout(ctx, options_.timeout.ToChrono()).first;
    cur->SetContext(ctx);
  }
  // via keeps the earlier requests alive; via_view holds plain pointers to the same objects for
  // the policy, and is valid only as long as via.
  std::vector<std::shared_ptr<Request>> via;
  std::vector<const Request*> via_view;
  for (;;) {
    Result<ResponsePtr> resp = co_await options_.transport->RoundTrip(*cur);
    if (!resp.ok()) {
      Error err = resp.error();
      std::string suffix;
      if (options_.timeout > Duration() && Is(ctx.Err(), ErrDeadlineExceeded()))
        suffix = " (client timeout exceeded while awaiting headers)";
      co_return Error::Wrap(Sprintf("%s %q: %s%s", methodWord(cur->method), cur->url.String(), err.message(), suffix),
                            err);
    }
    // r and location point into resp, so they must not be used once this round ends.
    Response& r = **resp;
    const std::string_view location = r.header.Get("Location");
    if (!isRedirect(r.status_code) || location.empty()) {
      // The pointer is taken before the move, which leaves cur empty.
      r.request = cur.get();
      r.owned_request = std::move(cur);
      co_return resp;
    }

    // The next request of the chain.
    const bool keep_method = r.status_code == 307 || r.status_code == 308;
    // Any content_length other than 0 counts as a body, a negative one included.
    const bool has_body = cur->body.get() != NoBody().get() && cur->content_length != 0;
    if (keep_method && has_body) {
      // Its body was sent and cannot be sent again: the caller gets the redirect.
      r.request = cur.get();
      r.owned_request = std::move(cur);
      co_return resp;
    }
    Result<URL> target = ResolveReference(cur->url, location);
    if (!target.ok()) {
      (void)r.body->Close();
      co_return Errorf("%s %q: failed to parse Location header %q: %w", methodWord(cur->method), cur->url.String(),
                       std::string(location), target.error());
    }
    auto next = std::make_shared<Request>();
    // Only the method may carry over; a 303 answer to a POST continues as GET, and the old body is
    // not handed on.
    next->method = keep_method || cur->method == "HEAD" ? cur->method : std::string("GET");
    next->url = std::move(*target);
    next->host = next->url.host;
    // Copied from the current request, not the first, so credentials dropped on the way to another
    // host do not come back if the chain returns.
    next->header = cur->header;
    if (!keep_method) {
      next->header.Del("Content-Type");
      next->header.Del("Content-Length");
    }
    if (next->url.Hostname() != cur->url.Hostname()) {
      // Credentials meant for one host do not travel to another.
      next->header.Del("Authorization");
      next->header.Del("Www-Authenticate");
      next->header.Del("Cookie");
      next->header.Del("Cookie2");
    }
    if (!next->header.Has("Referer") && !(cur->url.scheme == "https" && next->url.scheme != "https")) {
      URL ref = cur->url;
      // Credentials in the URL and its fragment must not reach the next server through Referer.
      ref.user.reset();
      ref.fragment.clear();
      ref.raw_fragment.clear();
      next->header.Set("Referer", ref.String());
    }
    next->SetContext(ctx);
    // The current request is added first, so on the first redirect the policy sees one entry.
    via.push_back(cur);
    via_view.push_back(cur.get());
    // The policy runs while the body is still unread, so that the response can be handed back
    // whole.
    Error policy = options_.check_redirect(*next, via_view);
    if (policy) {
      if (Is(policy, ErrUseLastResponse())) {
        r.request = cur.get();
        r.owned_request = std::move(cur);
        co_return resp;
      }
      (void)r.body->Close();
      co_return Error::Wrap(Sprintf("%s %q: %s", methodWord(next->method), next->url.String(), policy.message()),
                            policy);
    }
    // Done before the next round trip, so that the connection has a chance to be reused for it.
    co_await drainAndClose(r);
    cur = std::move(next);
  }
}

async::Task<Result<ResponsePtr>> Client::Get(async::Ctx ctx, std::string_view url) {
  auto req = NewRequest("GET", url);
  if (!req.ok()) co_return req.error();
  auto owned = std::make_shared<Request>(std::move(*req));
  owned->SetContext(std::move(ctx));
  co_return co_await send(std::move(owned));
}

async::Task<Result<ResponsePtr>> Client::Head(async::Ctx ctx, std::string_view url) {
  auto req = NewRequest("HEAD", url);
  if (!req.ok()) co_return req.error();
  auto owned = std::make_shared<Request>(std::move(*req));
  owned->SetContext(std::move(ctx));
  co_return co_await send(std::move(owned));
}

async::Task<Result<ResponsePtr>> Client::Post(async::Ctx ctx, std::string_view url, std::string_view content_type,
                                              std::string body) {
  auto req = NewRequest("POST", url);
  if (!req.ok()) co_return req.error();
  auto owned = std::make_shared<Request>(std::move(*req));
  // The size must be read before body is moved from on the next line.
  owned->content_length = static_cast<int64_t>(body.size());
  // With NoBody an empty POST can still follow a 307 or 308, which send refuses for a request with
  // a body.
  owned->body = body.empty() ? NoBody() : BodyFromString(std::move(body));
  if (!content_type.empty()) owned->header.Set("Content-Type", content_type);
  owned->SetContext(std::move(ctx));
  co_return co_await send(std::move(owned));
}

}  // namespace ferni::lib::http
