// Golden table of php_fastcgi and of the fastcgi transport block: the lines
// of a site block in, the routes they produce (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Each case goes through the whole path from site block text to finished routes, so it checks the
// directive together with the reverse proxy's parser, which reads what the directive leaves
// behind. The cases with a php_fastcgi line cover the defaults, the choice of redirect and policy,
// the removal of tokens and the argument errors. The last ones put a transport fastcgi block
// inside reverse_proxy and so test the transport's own, stricter parser: "capture_stderr yes"
// fails there, while stray words after capture_stderr pass in php_fastcgi.
TEST(PHPFastCGIDirective, Forms) {
  struct Case {
    // The lines inside the site block, without its address or braces. Errors count one line more
    // than this text does: the env line is the second line of its body but is reported at
    // Voviridod:3.
    std::string_view body;
    // The whole output as one string: "route " and its JSON, or "error: " and the message. The
    // comparison is exact, so key order and absent empty fields matter too. In the @api case the
    // outer route prints match before handle, while the routes inside the subroute handler print
    // handle first; a new expectation has to follow the real order. Durations appear in
    // nanoseconds, so 2s is 2000000000.
    std::string_view want;
  };
  // The first case shows all three routes: redirect, rewrite and proxy. In the try_files cases the
  // redirect is gone because no entry equals "{http.request.uri.path}/" plus the index name. A
  // last entry of /app.php still gives first_exist_fallback, and index.html gives no policy. The
  // case with header_up and handle_response guards the token removal: the word root occurs there
  // as an argument and in a nested block, and both must survive into the proxy's JSON. The @api
  // case shows the extra subroute layer that a matcher brings.
  const Case cases[] = {
      {"php_fastcgi localhost:9000", R"(route {"routes":[{"match":[{"file":{"try_files":["{http.request.uri.path}/index.php"]},"not":[{"path":["*/"]}]}],"handle":[{"handler":"static_response","headers":{"Location":["./{http.request.orig_uri.path.file_escaped}/{http.request.orig_uri.prefixed_query}"]},"status_code":308}]},{"match":[{"file":{"try_files":["{http.request.uri.path}","{http.request.uri.path}/index.php","index.php"],"try_policy":"first_exist_fallback","split_path":[".php"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},{"match":[{"path":["*.php"]}],"handle":[{"handler":"reverse_proxy","transport":{"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}]}]})"},
      {"php_fastcgi localhost:9000 {\n index off\n}", R"(route {"routes":[{"match":[{"path":["*.php"]}],"handle":[{"handler":"reverse_proxy","transport":{"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}]}]})"},
      // Without the directory index written out in full, no redirect.
      {"php_fastcgi localhost:9000 {\n try_files {path} {path}/index.php index.php\n}", R"(route {"routes":[{"match":[{"file":{"try_files":["{path}","{path}/index.php","index.php"],"try_policy":"first_exist_fallback","split_path":[".php"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},{"match":[{"path":["*.php"]}],"handle":[{"handler":"reverse_proxy","transport":{"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}]}]})"},
      {"php_fastcgi localhost:9000 {\n try_files {path} /app.php\n index app.php\n}", R"(route {"routes":[{"match":[{"file":{"try_files":["{path}","/app.php"],"try_policy":"first_exist_fallback","split_path":[".php"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},{"match":[{"path":["*.php"]}],"handle":[{"handler":"reverse_proxy","transport":{"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}]}]})"},
      {"php_fastcgi localhost:9000 {\n try_files {path} index.html\n}", R"(route {"routes":[{"match":[{"file":{"try_files":["{path}","index.html"],"split_path":[".php"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},{"match":[{"path":["*.php"]}],"handle":[{"handler":"reverse_proxy","transport":{"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}]}]})"},
      {"php_fastcgi unix//run/php.sock {\n split .php .php5\n root /srv\n env APP_ENV prod\n resolve_root_symlink\n "
       "dial_timeout 2s\n read_timeout 10s\n write_timeout 5s\n capture_stderr stray words\n index off\n}",
       R"(route {"routes":[{"match":[{"path":["*.php","*.php5"]}],"handle":[{"handler":"reverse_proxy","transport":{"capture_stderr":true,"dial_timeout":2000000000,"env":{"APP_ENV":"prod"},"protocol":"fastcgi","read_timeout":10000000000,"resolve_root_symlink":true,"root":"/srv","split_path":[".php",".php5"],"write_timeout":5000000000},"upstreams":[{"dial":"unix//run/php.sock"}]}]}]})"},
      {"php_fastcgi @api localhost:9000 {\n index off\n}\n@api path /api/*", R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}],"match":[{"path":["*.php"]}]}]}]})"},
      // Lines of nested blocks and arguments of the proxy's lines stay the proxy's.
      {"php_fastcgi localhost:9000 {\n index off\n header_up X-Root root\n lb_policy first\n handle_response {\n  root "
       "/elsewhere\n  respond \"x\"\n }\n}",
       R"(route {"routes":[{"match":[{"path":["*.php"]}],"handle":[{"handle_response":[{"routes":[{"handle":[{"handler":"vars","root":"/elsewhere"},{"body":"x","handler":"static_response"}]}]}],"handler":"reverse_proxy","headers":{"request":{"set":{"X-Root":["root"]}}},"load_balancing":{"selection_policy":{"policy":"first"}},"transport":{"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}]}]})"},
      // Errors.
      {"php_fastcgi localhost:9000 {\n env ONE\n}", R"(error: parsing fernifile tokens for 'php_fastcgi': wrong argument count or unexpected line ending after 'ONE', at Voviridod:3)"},
      {"php_fastcgi localhost:9000 {\n env A b c\n}", R"(error: parsing fernifile tokens for 'php_fastcgi': wrong argument count or unexpected line ending after 'c', at Voviridod:3)"},
      {"php_fastcgi localhost:9000 {\n index a b\n}", R"(error: parsing fernifile tokens for 'php_fastcgi': wrong argument count or unexpected line ending after 'b', at Voviridod:3)"},
      {"php_fastcgi localhost:9000 {\n try_files\n}", R"(error: parsing fernifile tokens for 'php_fastcgi': wrong argument count or unexpected line ending after 'try_files', at Voviridod:3)"},
      {"php_fastcgi localhost:9000 {\n split\n}", R"(error: parsing fernifile tokens for 'php_fastcgi': wrong argument count or unexpected line ending after 'split', at Voviridod:3)"},
      {"php_fastcgi localhost:9000 {\n dial_timeout soon\n}", R"(error: parsing fernifile tokens for 'php_fastcgi': bad timeout value soon: time: invalid duration "soon", at Voviridod:3)"},
      {"php_fastcgi localhost:9000 {\n transport http\n}", R"(error: parsing fernifile tokens for 'php_fastcgi': transport already specified, at Voviridod:3)"},
      {"reverse_proxy localhost:9000 {\n transport fastcgi {\n  root /srv\n  split .php\n  env A b\n  capture_stderr\n  "
       "dial_timeout 1s\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","transport":{"capture_stderr":true,"dial_timeout":1000000000,"env":{"A":"b"},"protocol":"fastcgi","root":"/srv","split_path":[".php"]},"upstreams":[{"dial":"localhost:9000"}]}]})"},
      {"reverse_proxy localhost:9000 {\n transport fastcgi {\n  capture_stderr yes\n }\n}", R"(error: parsing fernifile tokens for 'reverse_proxy': wrong argument count or unexpected line ending after 'yes', at Voviridod:4)"},
      {"reverse_proxy localhost:9000 {\n transport fastcgi {\n  keepalive 1\n }\n}", R"(error: parsing fernifile tokens for 'reverse_proxy': unrecognized subdirective keepalive, at Voviridod:4)"},
      {"reverse_proxy localhost:9000 {\n transport fastcgi {\n  read_timeout\n }\n}", R"(error: parsing fernifile tokens for 'reverse_proxy': wrong argument count or unexpected line ending after 'read_timeout', at Voviridod:4)"},
      {"reverse_proxy https://localhost:9000 {\n transport fastcgi\n}", R"(error: parsing fernifile tokens for 'reverse_proxy': upstreams are configured for HTTPS but transport module does not support TLS: ferni::fernihttp::reverseproxy::fastcgi::Transport, at Voviridod:4)"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the printed body tells which one
  // failed, since the cases carry no names.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
