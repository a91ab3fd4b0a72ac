// The placeholders most configurations use are resolved for every request:
// setting the provider up and substituting them into a reused buffer must
// not allocate. The global operator new of this test binary counts
// allocations while a thread asks it to.

#include <gtest/gtest.h>

#include <string>

#include "lib/base/count_allocations_test_util.h"
#include "ferni/replacer.h"
#include "lib/http/request.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp {
namespace {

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
  EXPECT_EQ(testing::AllocationsOf([&] {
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
  EXPECT_EQ(testing::AllocationsOf([&] { out = repl.ReplaceAll("{http.request.uri}", "-", scratch); }), 1u);  // the value
  EXPECT_EQ(out, "/some/longer/path/index.html?page=2&sort=asc");
}

}  // namespace
}  // namespace ferni::fernihttp
