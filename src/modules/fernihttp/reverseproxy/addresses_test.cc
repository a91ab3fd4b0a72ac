/*
 * Runs parseUpstreamDialAddress over tables of addresses and compares each part of the result,
 * then the dial address rendered from it. The first table holds accepted forms, the second refused
 * ones with their exact messages. A last test covers placeholder ports and a parsedAddr that was
 * never filled in.
 */
#include "modules/fernihttp/reverseproxy/addresses.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp::reverseproxy {
namespace {

TEST(ParseUpstreamDialAddress, Forms) {
  struct Case {
    // The views point at string literals, which live as long as the program, so the table owns no
    // text.
    std::string_view in, network, scheme, host, port, dial;
  };
  // Missing ports show the defaults: 80 for a bare host or h2c, 443 for https, and none for ws,
  // whose dial address therefore ends in a colon. The scheme never appears in the dial address, so
  // unix+h2c is dialled as plain unix, and its upper-case spelling gives the same result.
  const Case cases[] = {
      {"backend", "", "", "backend", "80", "backend:80"},
      {"backend:8080", "", "", "backend", "8080", "backend:8080"},
      {"backend:", "", "", "backend", "80", "backend:80"},
      {"[::1]:9000", "", "", "::1", "9000", "[::1]:9000"},
      {"10.0.0.5:8000-8010", "", "", "10.0.0.5", "8000-8010", "10.0.0.5:8000-8010"},
      {"https://backend", "", "https", "backend", "443", "backend:443"},
      {"h2c://backend", "", "h2c", "backend", "80", "backend:80"},
      {"http://backend:8000-8010", "", "http", "backend", "8000-8010", "backend:8000-8010"},
      {"ws://backend", "", "ws", "backend", "", "backend:"},
      {"unix//run/app.sock", "unix", "", "/run/app.sock", "", "unix//run/app.sock"},
      {"unix+h2c//run/app.sock", "unix", "h2c", "/run/app.sock", "", "unix//run/app.sock"},
      {"UNIX+H2C//run/app.sock", "unix", "h2c", "/run/app.sock", "", "unix//run/app.sock"},
      {"tcp4/backend:81", "tcp4", "", "backend", "81", "tcp4/backend:81"},
      {"{upstream}", "", "", "{upstream}", "", "{upstream}"},
      {"backend:{port}", "", "", "backend", "{port}", "backend:{port}"},
      {"https://backend:8443", "", "https", "backend", "8443", "backend:8443"},
      {"http://backend:8000-8443", "", "http", "backend", "8000-8443", "backend:8000-8443"},
      {"http://[::1]:8080", "", "http", "::1", "8080", "[::1]:8080"},
      // Only the port is swapped while parsing a range: a host holding the
      // same digits keeps them.
      {"http://host8000-8001:8000-8001", "", "http", "host8000-8001", "8000-8001", "host8000-8001:8000-8001"},
      {"http://80-81.example:80-81", "", "http", "80-81.example", "80-81", "80-81.example:80-81"},
  };
  for (const Case& c : cases) {
    lib::Result<parsedAddr> got = parseUpstreamDialAddress(c.in);
    // Stops the test on a failure, since the lines below read the value through got.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->network, c.network) << c.in;
    EXPECT_EQ(got->scheme, c.scheme) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
    // Rendering is checked apart from the parts because it puts back what parsing took off, such
    // as the brackets around ::1.
    EXPECT_EQ(got->dialAddr(), c.dial) << c.in;
    EXPECT_TRUE(got->valid);
  }
}

TEST(ParseUpstreamDialAddress, Errors) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"http://backend/", "for now, URLs for proxy upstreams only support scheme, host, and port components"},
      {"http://backend/api", "for now, URLs for proxy upstreams only support scheme, host, and port components"},
      {"http://backend?x=1", "for now, URLs for proxy upstreams only support scheme, host, and port components"},
      {"http://backend#f", "for now, URLs for proxy upstreams only support scheme, host, and port components"},
      {"http://backend:443", "upstream address has conflicting scheme (http://) and port (:443, the HTTPS port)"},
      {"https://backend:80", "upstream address has conflicting scheme (https://) and port (:80, the HTTP port)"},
      {"h2c://backend:443", "upstream address has conflicting scheme (h2c://) and port (:443, the HTTPS port)"},
      {"http://backend:80-90-100",
       "parsing upstream URL: parse \"http://backend:80-90-100\": port range invalid: 80-90-100"},
      {"http://{host}:80",
       "due to parsing difficulties, placeholders are not allowed when an upstream address contains a scheme"},
  };
  for (const Case& c : cases) {
    lib::Result<parsedAddr> got = parseUpstreamDialAddress(c.in);
    // Must hold before error() is read; an address that was wrongly accepted would have no message
    // to compare.
    ASSERT_FALSE(got.ok()) << c.in;
    // Compares the whole message, so rewording an error in the parser means changing this table
    // too.
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(ParseUpstreamDialAddress, ReplaceablePort) {
  // The temporary result lives until the end of the full expression, so calling through the arrow
  // is fine here.
  EXPECT_TRUE(parseUpstreamDialAddress("backend:{port}")->replaceablePort());
  EXPECT_FALSE(parseUpstreamDialAddress("backend:8080")->replaceablePort());
  // A default parsedAddr has valid set to false, so it renders as empty text and not as a lone
  // ":".
  EXPECT_EQ(parsedAddr{}.dialAddr(), "");
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
