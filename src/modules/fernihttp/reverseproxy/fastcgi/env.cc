// The CGI/1.1 environment of a request: script and path info from the
// split path, the document root, the request's addresses, its TLS state
// and its header fields, then the configured variables over all of it.
#include <climits>
#include <cstdlib>

#include "ferni/network_address.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/net/host_port.h"
#include "lib/net/ip.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/fileserver/match_file.h"
#include "modules/fernihttp/matchers/path_normalize.h"
#include "modules/fernihttp/paths.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/fastcgi/fastcgi.h"
#include "modules/fernitls/tls_values.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

namespace {

// Turns a request and the transport's settings into the list of variables sent to the FastCGI
// application. buildEnv works out the remote address, the document root and the script, with
// splitPos finding where a configured suffix ends in the normalized path; a path whose escaped
// form selects another script ends in a 400. Many parts are views into local strings, which have
// to live until the variables are added. Computed variables go in first, then the request's header
// fields, then the configured ones, which replace what is there. loggableEnv writes such a list to
// a log with sensitive values blanked.
std::string_view tlsVersionName(uint16_t v) {
  switch (v) {
    case 0x0301: return "TLSv1";
    case 0x0302: return "TLSv1.1";
    case 0x0303: return "TLSv1.2";
    case 0x0304: return "TLSv1.3";
    default: return {};
  }
}

// Gives an empty name for an id that isn't in the table, and buildEnv then leaves SSL_CIPHER out.
std::string_view secureCipherSuiteName(uint16_t id) {
  for (const fernitls::NamedValue& s : fernitls::SupportedCipherSuites()) {
    if (s.value == id) return s.name;
  }
  return {};
}

// Compares without regard to case, on the variable names that header fields turn into. It affects
// only what is logged, not what is sent.
bool isCredentialVariable(std::string_view name) {
  return lib::EqualFold(name, "http_cookie") || lib::EqualFold(name, "http_set_cookie") ||
         lib::EqualFold(name, "http_authorization") || lib::EqualFold(name, "http_proxy_authorization");
}

lib::Error illegal(std::string_view why) { return fernihttp::Error(400, lib::Error(std::string(why))); }

}  // namespace

// Returns the offset just past the match, or -1. The order of the suffixes counts before the
// position in the path: with .php5 ahead of .php, /x.php/y.php5 gives 13, the whole path, where
// .php alone would give 6. Only the path is lowercased, so a suffix has to be configured in lower
// case to match.
std::ptrdiff_t Transport::splitPos(const std::vector<std::string>& split, std::string_view path) {
  for (const std::string& s : split) {
    // An empty suffix would match at offset 0 and make every script name empty.
    if (s.empty() || s.size() > path.size()) continue;
    for (std::size_t i = 0; i + s.size() <= path.size(); ++i) {
      bool match = true;
      for (std::size_t j = 0; j < s.size(); ++j) {
        const unsigned char c = static_cast<unsigned char>(path[i + j]);
        // Bytes of 128 or more never match: the suffixes are ASCII.
        if (c >= 0x80 || lib::ToLowerASCII(static_cast<char>(c)) != s[j]) {
          match = false;
          break;
        }
      }
      if (match) return static_cast<std::ptrdiff_t>(i + s.size());
    }
  }
  return -1;
}

lib::Result<envVars> Transport::buildEnv(const lib::http::Request& r) const {
  // Holds a replacer of its own for a request that carries none. It is declared out here because
  // repl may point into it until the end of the function.
  std::optional<Replacer> own;
  const Replacer* repl = GetReplacer(r);
  if (repl == nullptr) repl = &own.emplace();

  // Remote host and port.
  std::string_view remote_host = r.remote_addr, remote_port;
  // Splits at the last colon, so [::1]:5000 gives [::1] and 5000. Without a colon the whole text
  // is the host and the port stays empty.
  if (const std::size_t c = remote_host.rfind(':'); c != std::string_view::npos) {
    remote_port = remote_host.substr(c + 1);
    remote_host = remote_host.substr(0, c);
  }
  std::string bracketed;
  std::string_view remote_ip = remote_host;
  if (remote_host.find_first_of("[]") != std::string_view::npos) {
    // A copy, because a view can't drop characters from its middle; remote_ip then points into it.
    bracketed = remote_host;
    if (const std::size_t b = bracketed.find('['); b != std::string::npos) bracketed.erase(b, 1);
    if (const std::size_t b = bracketed.find(']'); b != std::string::npos) bracketed.erase(b, 1);
    remote_ip = bracketed;
  }

  // Document root.
  std::string scratch, doc_root;
  fileserver::lookupMemo memo(*repl, StateOf(r));
  // (A transport that was not provisioned has no compiled root.)
  const std::string_view root_text =
      root_template_.text() == root ? root_template_.expand(memo, ".", scratch) : repl->ReplaceAll(root, ".", scratch);
  if (root_text.starts_with('/')) {
    lib::CleanPathInto(root_text, doc_root);
  } else {
    lib::Result<std::string> abs = FastAbs(root_text);
    if (!abs) return abs.error();
    doc_root = std::move(*abs);
  }
  // realpath looks at the file system, so a root that doesn't exist makes the request fail here,
  // while the cleaning above works on the text alone. The buffer must have room for PATH_MAX
  // bytes.
  if (resolve_root_symlink) {
    char resolved[PATH_MAX];
    if (::realpath(doc_root.c_str(), resolved) == nullptr) return lib::SysErrorFromErrno("lstat", doc_root);
    doc_root = resolved;
  }

  // Script and path info.
  const std::string fpath = matchers::NormalizedPath(r.url.path, true);
  // With no suffixes configured pos is 0: the script is empty and the whole path becomes path
  // info. With suffixes but no match it is -1, and the whole path is the script.
  const std::ptrdiff_t pos = split_path.empty() ? 0 : splitPos(split_path, fpath);
  std::string_view script_path = fpath, path_info;
  if (pos >= 0) {
    script_path = script_path.substr(0, static_cast<std::size_t>(pos));
    path_info = std::string_view(fpath).substr(static_cast<std::size_t>(pos));
  }
  if (script_path.find(':') != std::string_view::npos || matchers::HasWindowsShortName(script_path)) {
    return illegal("illegal script path");
  }
  // An escaped form that names another script than the decoded one (an
  // encoded separator or dot segment) is refused.
  const bool backslash = r.url.path.find('\\') != std::string::npos;
  // The escaped form is normalized before it is decoded, so an encoded separator isn't yet seen as
  // one. For /x.php%2F..%2Fy.php this gives /x.php/../y.php, cut to /x.php, while the decoded path
  // was normalized to /y.php; the two differ and the request is refused. An escape that can't be
  // decoded is refused as well.
  if (!r.url.raw_path.empty() || backslash) {
    lib::Result<std::string> decoded = lib::http::PathUnescape(matchers::NormalizedPath(r.url.EscapedPath(), true));
    if (decoded) {
      if (backslash) {
        for (char& c : *decoded) c = c == '\\' ? '/' : c;
      }
      const std::ptrdiff_t p = split_path.empty() ? 0 : splitPos(split_path, *decoded);
      if (p >= 0) decoded->resize(static_cast<std::size_t>(p));
    }
    if (!decoded || *decoded != script_path) return illegal("escaped and decoded paths select different scripts");
  }
  // If the split left nothing over, the remainder recorded by the last file match takes its place.
  if (path_info.empty()) {
    if (const fileserver::MatchCandidate* m = fileserver::LastFileMatch(*repl)) path_info = m->splitRemainder;
  }

  std::string script_filename = SanitizedPathJoin(doc_root, script_path);
  std::string slashed;
  std::string_view script_name = script_path;
  // `slashed` owns the text that script_name then points to. An empty script name stays empty and
  // gets no slash.
  if (!script_name.empty() && !script_name.starts_with('/')) script_name = slashed = "/" + std::string(script_path);

  const bool https = r.tls != nullptr;
  std::string_view server_name = r.host, server_port;
  if (std::string_view host, port; lib::net::SplitHostPortView(r.host, host, port)) {
    server_name = host;
    server_port = port;
  }

  // Built from the URL that OriginalOf gives, while QUERY_STRING below comes from r.url, so the
  // two can differ.
  std::string request_uri;
  const lib::http::URL* uri = &OriginalOf(StateOf(r), r).url;
  request_uri = uri->EscapedPath();
  if (!uri->raw_query.empty()) request_uri.append("?").append(uri->raw_query);

  envVars e;
  // Only an estimate of the room needed, to spare the list from growing piece by piece.
  std::size_t header_bytes = 0;
  for (const lib::http::Header::Field& f : r.header.Fields()) header_bytes += f.name.size() + f.value.size() + 7;
  e.Reserve(40 + r.header.Fields().size() + env.size(),
            1024 + header_bytes + 3 * doc_root.size() + 4 * fpath.size() + r.url.raw_query.size());
  e.Append("AUTH_TYPE", "");
  e.Append("GATEWAY_INTERFACE", "CGI/1.1");
  e.Append("REMOTE_IDENT", "");
  // The client depends on this value for the size of the body and answers 411 when it is empty.
  e.Append("CONTENT_LENGTH", r.header.Get("Content-Length"));
  e.Append("CONTENT_TYPE", r.header.Get("Content-Type"));
  e.Append("PATH_INFO", path_info);
  e.Append("QUERY_STRING", r.url.raw_query);
  // REMOTE_HOST repeats the address; no name lookup is made.
  e.Append("REMOTE_ADDR", remote_ip);
  e.Append("REMOTE_HOST", remote_ip);
  e.Append("REMOTE_PORT", remote_port);
  e.Append("REMOTE_USER", repl->GetString("http.auth.user.id").value_or(""));
  e.Append("REQUEST_METHOD", r.method);
  e.Append("REQUEST_SCHEME", https ? "https" : "http");
  e.Append("SERVER_NAME", server_name);
  e.Append("SERVER_PROTOCOL", r.proto);
  e.Append("SERVER_SOFTWARE", server_software_);
  e.Append("DOCUMENT_ROOT", doc_root);
  e.Append("DOCUMENT_URI", pos >= 0 ? script_path : std::string_view(fpath));
  e.Append("HTTP_HOST", r.host);
  e.Append("REQUEST_URI", request_uri);
  e.Append("SCRIPT_FILENAME", script_filename);
  e.Append("SCRIPT_NAME", script_name);
  if (!r.local_addr.empty()) {
    std::string_view addr = r.local_addr;
    if (std::string_view host, port; lib::net::SplitHostPortView(addr, host, port)) addr = host;
    // A local address that is not an IP, such as a socket path, leaves SERVER_ADDR out.
    if (lib::net::IsIP(addr)) e.Append("SERVER_ADDR", addr);
  }
  if (!path_info.empty()) e.Append("PATH_TRANSLATED", SanitizedPathJoin(doc_root, path_info));
  // The port in Host comes first; without one the scheme's default is used.
  e.Append("SERVER_PORT", !server_port.empty() ? server_port : https ? "443" : "80");
  if (https) {
    e.Append("HTTPS", "on");
    // A version without a name leaves the variable out instead of sending it empty.
    if (const std::string_view v = tlsVersionName(r.tls->version); !v.empty()) e.Append("SSL_PROTOCOL", v);
    if (const std::string_view c = secureCipherSuiteName(r.tls->cipher_suite); !c.empty()) e.Append("SSL_CIPHER", c);
  }
  // Fields of one name join in one variable; only header variables can
  // clash with each other here.
  const std::size_t first_header = e.size();
  for (const lib::http::Header::Field& f : r.header.Fields()) {
    // Host is already sent as HTTP_HOST from r.host. A Proxy field would become HTTP_PROXY, which
    // many programs read as the proxy for their own outgoing requests, so a client could redirect
    // them.
    if (f.placeholder || f.name == "Host" || f.name == "Proxy") continue;
    e.AddHeader(f.name, f.value, first_header);
  }
  // Runs last so that configured values win over computed and header variables, for example a
  // fixed SCRIPT_FILENAME.
  for (const auto& [name, value] : env) e.Set(name, repl->ReplaceAll(value, "", scratch));
  return e;
}

lib::Error loggableEnv::MarshalLogObject(lib::log::ObjectEncoder& enc) const {
  for (const envVars::Item& item : *vars_) {
    // Names are written in any case and only values are blanked, so a log still shows which
    // variables were sent. Without a configured_ set only the credential names are hidden.
    const bool hide =
        !log_credentials_ && (isCredentialVariable(item.first) || (configured_ && configured_->contains(item.first)));
    enc.AddString(item.first, hide ? std::string_view() : item.second);
  }
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
