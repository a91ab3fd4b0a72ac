/*
 * Resolves request paths against a sorted map of patterns and serves the outcome. ServeHTTP asks
 * Find, which redirects an unclean path, then looks for the longest covering pattern, then tries
 * the path with a slash added; a Match with neither handler nor redirect becomes a 404. The table
 * has no lock, so Handle must not run while requests are being served.
 */
#include "ferni/admin_mux.h"

#include "ferni/modules.h"
#include "lib/base/files.h"
#include "lib/http/serve_content.h"
#include "lib/http/status.h"
#include "lib/http/url.h"

namespace ferni {

namespace http = lib::http;
using lib::async::Task;

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // CleanPath drops a trailing slash, so it is put back below except for the root: "a//b/" becomes
  // "/a/b" and then "/a/b/".
  std::string clean = lib::CleanPath(path[0] == '/' ? std::string(path) : "/" + std::string(path));
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void AdminMux::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/') Panic("admin route pattern must begin with '/': '" + pattern + "'");
  if (!handler) Panic("admin route without handler: " + pattern);
  // The pattern is copied, not moved, because the panic message below still needs it.
  auto [it, inserted] = routes_.try_emplace(pattern, std::move(handler));
  if (!inserted) Panic("admin route registered twice: " + pattern);
}

const AdminMux::Routes::value_type* AdminMux::longestMatch(std::string_view path) const {
  // Candidates are prefixes of path: the whole path (exact or subtree
  // pattern), then each prefix that ends with a slash, longest first.
  if (auto it = routes_.find(path); it != routes_.end()) return &*it;
  // For "/debug/pprof/heap" this tries "/debug/pprof/", then "/debug/", then "/".
  for (size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    auto it = routes_.find(path.substr(0, end));
    if (it != routes_.end() && it->first.back() == '/') return &*it;
  }
  return nullptr;
}

AdminMux::Match AdminMux::Find(std::string_view path) const {
  Match m;
  const std::string clean = cleanRequestPath(path);
  if (clean != path) {
    m.redirect_path = clean;
    return m;
  }
  if (const auto* found = longestMatch(path)) {
    m.pattern = &found->first;
    // The handler and pattern are borrowed from the table, so a Match must not outlive the mux.
    m.handler = found->second.get();
    return m;
  }
  // A subtree asked for without its final slash.
  std::string with_slash = std::string(path) + '/';
  if (routes_.count(with_slash)) m.redirect_path = std::move(with_slash);
  return m;
}

Task<lib::Error> AdminMux::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  Match m = Find(r.url.path);
  if (m.handler) co_return co_await m.handler->ServeHTTP(w, r);
  if (!m.redirect_path.empty()) {
    // The path is escaped before it goes into the header, while the raw query is appended as it
    // came.
    std::string location = http::PathEscapeWhole(m.redirect_path);
    if (!r.url.raw_query.empty()) location += "?" + r.url.raw_query;
    w.Header().Set("Location", location);
    (void)co_await w.WriteHeader(http::kStatusMovedPermanently);
    co_return lib::Error{};
  }
  co_await http::WriteError(w, "404 page not found", http::kStatusNotFound);
  co_return lib::Error{};
}

std::vector<std::string> AdminMux::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& [pattern, handler] : routes_) out.push_back(pattern);
  return out;
}

}  // namespace ferni
