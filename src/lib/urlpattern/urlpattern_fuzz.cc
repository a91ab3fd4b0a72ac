// libFuzzer target: compiling arbitrary patterns (with and without a base
// URL), matching arbitrary URLs and canonicalising arbitrary text must never
// crash or hang, and canonical text must stay as it is when canonicalised again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/urlpattern/url.h"
#include "lib/urlpattern/urlpattern.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace up = ::ferni::lib::urlpattern;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // pattern \n url \n base
  const size_t nl1 = text.find('\n');
  const std::string_view pattern = text.substr(0, nl1);
  std::string_view url, base;
  if (nl1 != std::string_view::npos) {
    const std::string_view rest = text.substr(nl1 + 1);
    const size_t nl2 = rest.find('\n');
    url = rest.substr(0, nl2);
    if (nl2 != std::string_view::npos) base = rest.substr(nl2 + 1);
  }

  for (bool ignore_case : {false, true}) {
    ferni::lib::Result<up::URLPattern> p = up::URLPattern::Compile(pattern, base, {ignore_case});
    if (p.ok()) {
      up::MatchResult m;
      (void)p->Exec(url, base, m);
      (void)p->Exec(pattern, {}, m);
    }
  }

  std::optional<up::URLRecord> b = up::ParseURL(base);
  std::optional<up::URLRecord> u = up::ParseURL(url, b ? &*b : nullptr);
  if (u) {
    // What the parser writes is canonical for its component.
    if (!u->opaque_path && up::IsSpecialScheme(u->scheme) && !u->path.empty())
      check(up::CanonicalizePathname(u->path) == u->path);
    if (u->fragment) check(up::CanonicalizeHash(*u->fragment) == *u->fragment);
    if (u->host && !u->host->empty() && up::IsSpecialScheme(u->scheme) && u->scheme != "file") {
      ferni::lib::Result<std::string> h = up::CanonicalizeHostname(*u->host);
      check(h.ok() && *h == *u->host);
    }
  }

  const std::string path = up::CanonicalizePathname(pattern);
  check(up::CanonicalizePathname(path) == path);
  const std::string search = up::CanonicalizeSearch(pattern);
  check(up::CanonicalizeSearch(search) == search);
  const std::string info = up::CanonicalizeUserinfo(pattern);
  check(up::CanonicalizeUserinfo(info) == info);
  return 0;
}
