/*
 * Lets templates read an HTTP request and its URL, query, headers, cookies and TLS state through
 * objects that answer to member names. A lookup ends in one of three ways: nullopt for an unknown
 * name, an error for wrong arguments, or a value. Request, URL and header objects point into the
 * request, so it must outlive them, while query and cookie objects hold data of their own. Control
 * enters through RequestValue or HeaderValue, and further objects are made when a member asks for
 * them.
 */
#include "modules/fernihttp/templates/request_object.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/tls/tls_conn.h"

namespace ferni::fernihttp::templates {

namespace tmpl = lib::tmpl;
using MemberResult = std::optional<lib::Result<tmpl::Value>>;

// The count must match exactly, and an empty error means that it does. Calling Get with two
// arguments gives "wrong number of args for Get: want 1 got 2".
lib::Error wantArgs(std::string_view fn, tmpl::Args args, size_t n) {
  if (args.size() == n) return {};
  return lib::Errorf("wrong number of args for %s: want %d got %d", fn, n, args.size());
}

// The index counts from 0 but the messages count from 1. This catches only too few arguments, so
// callers follow it with wantArgs to refuse extra ones.
lib::Result<std::string> stringArg(std::string_view fn, tmpl::Args args, size_t i) {
  if (i >= args.size()) return lib::Errorf("wrong number of args for %s: want %d got %d", fn, i + 1, args.size());
  const tmpl::Value& v = args[i];
  // Nothing is converted: a header lookup with the number 1 fails and does not search for "1".
  if (v.kind() != tmpl::Value::Kind::kString)
    return lib::Errorf("%s: argument %d: expected string; found %s", fn, i + 1, v.TypeName());
  return v.string();
}

namespace {

// Members that take no arguments fail when given some.
bool noArgs(std::string_view name, tmpl::Args args, MemberResult& out) {
  // On true, out is left untouched. On false it holds the error, which is why callers write a
  // conditional that yields either the value or out, and the value is not computed when the call
  // is wrong.
  if (args.empty()) return true;
  out = lib::Result<tmpl::Value>(lib::Errorf("%s takes no arguments", name));
  return false;
}

// Only reading members are offered, so a template cannot change the request's headers through this
// object. The header is borrowed and must stay alive as long as the object.
class HeaderObject final : public tmpl::Object {
 public:
  explicit HeaderObject(const lib::http::Header* h) : h_(h) {}
  std::string_view TypeName() const override { return "http.Header"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    if (name == "Get" || name == "Values" || name == "Has") {
      // The argument is fetched before the count is checked. With no arguments the message comes
      // from stringArg, and with two from wantArgs.
      lib::Result<std::string> key = stringArg(name, args, 0);
      if (!key) return lib::Result<tmpl::Value>(key.error());
      if (lib::Error err = wantArgs(name, args, 1)) return lib::Result<tmpl::Value>(err);
      if (name == "Get") return lib::Result<tmpl::Value>(tmpl::Value(h_->Get(*key)));
      if (name == "Has") return lib::Result<tmpl::Value>(tmpl::Value(h_->Has(*key)));
      tmpl::List values;
      for (std::string_view v : h_->Values(*key)) values.emplace_back(v);
      return lib::Result<tmpl::Value>(tmpl::Value(std::move(values)));
    }
    return std::nullopt;
  }
  // Prints the names with their values in brackets, as in "map[Accept:[a b] Host:[c]]". Values are
  // separated by a space, so one that contains spaces cannot be told from two.
  void Format(std::string& out, const lib::FmtSpec&) const override {
    out += "map[";
    bool first = true;
    for (std::string_view key : h_->Keys()) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ":[";
      out += lib::Join(h_->Values(key), " ");
      out += ']';
    }
    out += ']';
  }
  // Makes a test of the header in a template false when it has no fields.
  bool Truth() const override { return !h_->Empty(); }

 private:
  const lib::http::Header* h_;
};

// Owns its values, unlike the header object, because they come from parsing the raw query and
// exist nowhere in the request.
class QueryObject final : public tmpl::Object {
 public:
  explicit QueryObject(lib::http::Values v) : v_(std::move(v)) {}
  std::string_view TypeName() const override { return "url.Values"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    if (name == "Encode") {
      MemberResult out;
      if (!noArgs(name, args, out)) return out;
      return lib::Result<tmpl::Value>(tmpl::Value(v_.Encode()));
    }
    if (name == "Get" || name == "Has" || name == "Values") {
      lib::Result<std::string> key = stringArg(name, args, 0);
      if (!key) return lib::Result<tmpl::Value>(key.error());
      if (lib::Error err = wantArgs(name, args, 1)) return lib::Result<tmpl::Value>(err);
      if (name == "Get") return lib::Result<tmpl::Value>(tmpl::Value(v_.Get(*key)));
      if (name == "Has") return lib::Result<tmpl::Value>(tmpl::Value(v_.Has(*key)));
      tmpl::List values;
      for (std::string_view s : v_.GetAll(*key)) values.emplace_back(s);
      return lib::Result<tmpl::Value>(tmpl::Value(std::move(values)));
    }
    return std::nullopt;
  }
  void Format(std::string& out, const lib::FmtSpec&) const override { out += v_.Encode(); }
  // A URL without query parameters counts as false in a template condition.
  bool Truth() const override { return !v_.Empty(); }

 private:
  lib::http::Values v_;
};

class URLObject final : public tmpl::Object {
 public:
  // The pointer is borrowed from the request, so the URL must not be destroyed while a template
  // can still use this object.
  explicit URLObject(const lib::http::URL* u) : u_(u) {}
  std::string_view TypeName() const override { return "*url.URL"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    MemberResult out;
    // Gives both branches of the conditionals below the same type, MemberResult, and lets plain
    // strings turn into template values on the way.
    auto ok = [](tmpl::Value v) { return MemberResult(lib::Result<tmpl::Value>(std::move(v))); };
    if (name == "Scheme") return noArgs(name, args, out) ? ok(u_->scheme) : out;
    if (name == "Opaque") return noArgs(name, args, out) ? ok(u_->opaque) : out;
    if (name == "Host") return noArgs(name, args, out) ? ok(u_->host) : out;
    if (name == "Path") return noArgs(name, args, out) ? ok(u_->path) : out;
    if (name == "RawPath") return noArgs(name, args, out) ? ok(u_->raw_path) : out;
    if (name == "RawQuery") return noArgs(name, args, out) ? ok(u_->raw_query) : out;
    if (name == "Fragment") return noArgs(name, args, out) ? ok(u_->fragment) : out;
    if (name == "Hostname") return noArgs(name, args, out) ? ok(u_->Hostname()) : out;
    if (name == "Port") return noArgs(name, args, out) ? ok(u_->Port()) : out;
    if (name == "EscapedPath") return noArgs(name, args, out) ? ok(u_->EscapedPath()) : out;
    if (name == "RequestURI") return noArgs(name, args, out) ? ok(u_->RequestURI()) : out;
    if (name == "String") return noArgs(name, args, out) ? ok(u_->String()) : out;
    if (name == "Query") {
      if (!noArgs(name, args, out)) return out;
      // The raw query is parsed again at each call. A template that reads several parameters can
      // keep the result in a variable to parse it once.
      return ok(tmpl::Value(std::make_shared<const QueryObject>(lib::http::ParseQuery(u_->raw_query).values)));
    }
    return std::nullopt;
  }
  void Format(std::string& out, const lib::FmtSpec&) const override { out += u_->String(); }

 private:
  const lib::http::URL* u_;
};

// Shares ownership of the connection state, so it stays valid even when the request is gone.
class TLSObject final : public tmpl::Object {
 public:
  explicit TLSObject(std::shared_ptr<const lib::tls::ConnectionState> s) : s_(std::move(s)) {}
  std::string_view TypeName() const override { return "*tls.ConnectionState"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    MemberResult out;
    auto ok = [](tmpl::Value v) { return MemberResult(lib::Result<tmpl::Value>(std::move(v))); };
    // The braces make the compiler reject a narrowing conversion, and the template sees an
    // ordinary unsigned number.
    if (name == "Version") return noArgs(name, args, out) ? ok(unsigned{s_->version}) : out;
    if (name == "CipherSuite") return noArgs(name, args, out) ? ok(unsigned{s_->cipher_suite}) : out;
    if (name == "NegotiatedProtocol") return noArgs(name, args, out) ? ok(s_->negotiated_protocol) : out;
    if (name == "ServerName") return noArgs(name, args, out) ? ok(s_->server_name) : out;
    if (name == "DidResume") return noArgs(name, args, out) ? ok(s_->did_resume) : out;
    // Answered without looking at the state: an object of this type is made only for a request
    // that has TLS state.
    if (name == "HandshakeComplete") return noArgs(name, args, out) ? ok(true) : out;
    return std::nullopt;
  }

 private:
  std::shared_ptr<const lib::tls::ConnectionState> s_;
};

// Keeps copies of name and value, since the list of cookies it is built from is a temporary.
class CookieObject final : public tmpl::Object {
 public:
  CookieObject(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  std::string_view TypeName() const override { return "*http.Cookie"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    MemberResult out;
    if (name == "Name") return noArgs(name, args, out) ? MemberResult(tmpl::Value(name_)) : out;
    if (name == "Value") return noArgs(name, args, out) ? MemberResult(tmpl::Value(value_)) : out;
    if (name == "String") return noArgs(name, args, out) ? MemberResult(tmpl::Value(name_ + "=" + value_)) : out;
    return std::nullopt;
  }
  // Writes the value without the quotes that requestCookies removed, so the text can differ from
  // what the client sent.
  void Format(std::string& out, const lib::FmtSpec&) const override { out += name_ + "=" + value_; }

 private:
  std::string name_;
  std::string value_;
};

class RequestObject final : public tmpl::Object {
 public:
  // All reads go through r. The second pointer only keeps the request alive and is null when the
  // caller owns the request.
  RequestObject(const lib::http::Request* r, std::shared_ptr<const lib::http::Request> owned)
      : r_(r), owned_(std::move(owned)) {}
  std::string_view TypeName() const override { return "*http.Request"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    MemberResult out;
    auto ok = [](tmpl::Value v) { return MemberResult(lib::Result<tmpl::Value>(std::move(v))); };
    if (name == "Method") return noArgs(name, args, out) ? ok(r_->method) : out;
    // The new object points at the URL inside the request and does not share ownership of the
    // request, so the request has to outlast it.
    if (name == "URL") return noArgs(name, args, out) ? ok(tmpl::Value(std::make_shared<const URLObject>(&r_->url))) : out;
    if (name == "Proto") return noArgs(name, args, out) ? ok(r_->proto) : out;
    if (name == "ProtoMajor") return noArgs(name, args, out) ? ok(r_->proto_major) : out;
    if (name == "ProtoMinor") return noArgs(name, args, out) ? ok(r_->proto_minor) : out;
    if (name == "Header") return noArgs(name, args, out) ? ok(HeaderValue(&r_->header)) : out;
    if (name == "Trailer") return noArgs(name, args, out) ? ok(HeaderValue(&r_->trailer)) : out;
    if (name == "Host") return noArgs(name, args, out) ? ok(r_->host) : out;
    if (name == "RemoteAddr") return noArgs(name, args, out) ? ok(r_->remote_addr) : out;
    if (name == "RequestURI") return noArgs(name, args, out) ? ok(r_->request_uri) : out;
    if (name == "ContentLength") return noArgs(name, args, out) ? ok(int64_t{r_->content_length}) : out;
    if (name == "TLS") {
      if (!noArgs(name, args, out)) return out;
      // A plain connection gives nil, so a template can test TLS in a condition before it reads
      // the members.
      if (!r_->tls) return ok(nullptr);
      return ok(tmpl::Value(std::make_shared<const TLSObject>(r_->tls)));
    }
    if (name == "Cookies") {
      if (!noArgs(name, args, out)) return out;
      tmpl::List list;
      // The loop works on a temporary list that lives until the loop ends, so the strings can be
      // moved out of it.
      for (auto& [n, v] : requestCookies(r_->header))
        list.emplace_back(std::make_shared<const CookieObject>(std::move(n), std::move(v)));
      return ok(std::move(list));
    }
    if (name == "Cookie") {
      lib::Result<std::string> want = stringArg(name, args, 0);
      if (!want) return lib::Result<tmpl::Value>(want.error());
      if (lib::Error err = wantArgs(name, args, 1)) return lib::Result<tmpl::Value>(err);
      // Names are compared with their case, and the first match wins when a cookie is sent twice.
      for (auto& [n, v] : requestCookies(r_->header)) {
        if (n == *want) return ok(tmpl::Value(std::make_shared<const CookieObject>(std::move(n), std::move(v))));
      }
      // A missing cookie is an error here and not an empty value, so a page that is unsure should
      // go through Cookies instead.
      return lib::Result<tmpl::Value>(lib::Error("http: named cookie not present"));
    }
    return std::nullopt;
  }
  // A GET of "/index.html" over HTTP/1.1 prints as "&{GET /index.html HTTP/1.1}".
  void Format(std::string& out, const lib::FmtSpec&) const override {
    out += "&{" + r_->method + " " + r_->url.String() + " " + r_->proto + "}";
  }

 private:
  const lib::http::Request* r_;
  std::shared_ptr<const lib::http::Request> owned_;
};

// Refuses control characters, spaces, separators and bytes outside ASCII. Where char is signed,
// bytes from 0x80 up are negative and fail the first comparison; where it is unsigned, they fail
// the second.
bool cookieNameChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

// Nothing is owned here, so the caller must keep the request alive for as long as the template
// runs.
tmpl::Value RequestValue(const lib::http::Request* r) { return tmpl::Value(std::make_shared<const RequestObject>(r, nullptr)); }

tmpl::Value RequestValue(std::shared_ptr<const lib::http::Request> r) {
  // The raw pointer stays valid after the move below, because moving a shared_ptr hands over
  // ownership and leaves the request where it is.
  const lib::http::Request* p = r.get();
  return tmpl::Value(std::make_shared<const RequestObject>(p, std::move(r)));
}

tmpl::Value HeaderValue(const lib::http::Header* h) { return tmpl::Value(std::make_shared<const HeaderObject>(h)); }

// Collects the cookies of all Cookie lines in the order sent, duplicates included. The line a=1;
// sess="xyz"; A=upper gives (a, 1), (sess, xyz) and (A, upper). A malformed part is skipped and
// does not spoil the others.
std::vector<std::pair<std::string, std::string>> requestCookies(const lib::http::Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : h.Values("Cookie")) {
    for (std::string_view part : lib::Split(line, ";")) {
      part = lib::TrimSpace(part);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      // Parts without "=" and parts with an empty name are dropped, such as "flag" and "=x".
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = part.substr(0, eq);
      // Only the first "=" separates, so "t=a=b" has the value "a=b".
      std::string_view value = part.substr(eq + 1);
      bool valid = true;
      for (char c : name) valid = valid && cookieNameChar(c);
      if (!valid) continue;
      // One pair of surrounding quotes is removed. The length check matters for a value that is a
      // single quote character: it would match at both ends, and size minus 2 would wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Name and value are views up to this point and are copied here, so the result does not
      // depend on the header.
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

}  // namespace ferni::fernihttp::templates
