// The placeholders most configurations use are resolved for every request:
// setting the provider up and substituting them into a reused buffer must
// not allocate. The global operator new of this test binary counts
// allocations while a thread asks it to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "ferni/replacer.h"
#include "lib/http/request.h"
#include "modules/fernihttp/request_state.h"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too, so that every allocation pairs with this delete.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace ferni::fernihttp {
namespace {

template <class F>
size_t allocationsOf(F&& fn) {
  g_allocations = 0;
  g_counting = true;
  fn();
  g_counting = false;
  return g_allocations;
}

TEST(HTTPPlaceholdersAllocation, CommonNamesBorrowFromTheRequest) {
  lib::http::Request r;
  r.method = "GET";
  r.host = "www.example.com:8080";
  r.remote_addr = "192.0.2.1:41234";
  r.header.Add("User-Agent", "curl/7.88.1");
  ASSERT_FALSE(lib::http::ParseRequestURIInto("/some/longer/path/index.html?page=2&sort=asc", r.url));
  { RequestStateHandle warm(r); }  // the state pool's first state and slot

  std::string scratch;
  scratch.reserve(512);
  std::string_view out;
  EXPECT_EQ(allocationsOf([&] {
              RequestStateHandle st(r);
              out = st->replacer().ReplaceAll(
                  "{http.request.method} {http.request.scheme} {http.request.host} {http.request.port} "
                  "{http.request.uri.path} {http.request.header.user-agent} {http.request.remote.host}",
                  "-", scratch);
            }),
            0u);
  EXPECT_EQ(out, "GET http www.example.com 8080 /some/longer/path/index.html curl/7.88.1 192.0.2.1");

  RequestStateHandle st(r);
  Replacer& repl = st->replacer();
  EXPECT_EQ(allocationsOf([&] { out = repl.ReplaceAll("{http.request.uri}", "-", scratch); }), 1u);  // the value
  EXPECT_EQ(out, "/some/longer/path/index.html?page=2&sort=asc");
}

}  // namespace
}  // namespace ferni::fernihttp
