// Golden tables of the file_server and try_files directives and of the file
// matcher's Voviridod form: the lines of a site block in, the routes (or the
// error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

struct Case {
  std::string_view body;
  std::string_view want;
};

// Covers what a well-formed file_server block serializes to. Settings that were not given do not
// appear in the JSON, which is why the plain directive shows only its handler name and the hide
// entry added for the configuration file.
TEST(FileServerDirective, Forms) {
  // The long row shows that two hide lines join in order, giving .git, *.bak and /etc, with the
  // configuration file added last, and that the status is written as a number. In the
  // precompressed rows the map is sorted by name (br, gzip, zstd) while the order array keeps br,
  // zstd, gzip. With two precompressed lines the map holds both modules and the order array holds
  // the names of the last line.
  const Case cases[] = {
      {"file_server", R"(route {"handle":[{"handler":"file_server","hide":["./Voviridod"]}]})"},
      {"file_server /static/*",
       R"(route {"match":[{"path":["/static/*"]}],"handle":[{"handler":"file_server","hide":["./Voviridod"]}]})"},
      {"file_server browse", R"(route {"handle":[{"browse":{},"handler":"file_server","hide":["./Voviridod"]}]})"},
      {"file_server {\n fs assets\n root /srv/www\n hide .git *.bak\n hide /etc\n index home.html index.htm\n"
       " status 404\n pass_thru\n etag_file_extensions .etag .sha\n disable_canonical_uris\n}",
       R"(route {"handle":[{"canonical_uris":false,"etag_file_extensions":[".etag",".sha"],"fs":"assets",)"
       R"("handler":"file_server","hide":[".git","*.bak","/etc","./Voviridod"],"index_names":["home.html",)"
       R"("index.htm"],"pass_thru":true,"root":"/srv/www","status_code":404}]})"},
      // Already hidden by a bare name: not added again.
      {"file_server {\n hide Voviridod\n}", R"(route {"handle":[{"handler":"file_server","hide":["Voviridod"]}]})"},
      {"file_server {\n precompressed\n}",
       R"(route {"handle":[{"handler":"file_server","hide":["./Voviridod"],"precompressed":{"br":{},"gzip":{},)"
       R"("zstd":{}},"precompressed_order":["br","zstd","gzip"]}]})"},
      {"file_server {\n precompressed gzip\n precompressed zstd\n}",
       R"(route {"handle":[{"handler":"file_server","hide":["./Voviridod"],"precompressed":{"gzip":{},"zstd":{}},)"
       R"("precompressed_order":["zstd"]}]})"},
      {"file_server {\n browse /tpl.html {\n  sort size desc\n  file_limit 50\n  reveal_symlinks\n"
       "  plain_time_format \"2006-01-02\"\n }\n}",
       R"(route {"handle":[{"browse":{"file_limit":50,"plain_time_format":"2006-01-02","reveal_symlinks":true,)"
       R"("sort":["size","desc"],"template_file":"/tpl.html"},"handler":"file_server","hide":["./Voviridod"]}]})"},
      // Accepted here; provisioning refuses more than two sort options.
      {"file_server {\n browse {\n  sort size desc name\n }\n}",
       R"(route {"handle":[{"browse":{"sort":["size","desc","name"]},"handler":"file_server","hide":["./Voviridod"]}]})"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed body tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

// Covers the parser's refusals, both in the file_server block and in the browse block nested in
// it. One row per mistake keeps each expected message tied to a single cause.
TEST(FileServerDirective, Errors) {
  // The wrapping text is the same for every row here, so the table holds only the parser's own
  // message and its position.
  const std::string_view prefix = "error: parsing fernifile tokens for 'file_server': ";
  const Case cases[] = {
      {"file_server list", "wrong argument count or unexpected line ending after 'list', at Voviridod:2"},
      {"file_server browse browse", "wrong argument count or unexpected line ending after 'browse', at Voviridod:2"},
      {"file_server browse {\n browse\n}", "browsing is already configured, at Voviridod:3"},
      {"file_server {\n browse\n browse\n}", "browsing is already configured, at Voviridod:4"},
      {"file_server {\n fs a\n fs b\n}", "file system already specified, at Voviridod:4"},
      {"file_server {\n fs\n}", "wrong argument count or unexpected line ending after 'fs', at Voviridod:3"},
      {"file_server {\n root\n}", "wrong argument count or unexpected line ending after 'root', at Voviridod:3"},
      {"file_server {\n root /a /b\n}", "unknown subdirective '/b', at Voviridod:3"},
      {"file_server {\n hide\n}", "wrong argument count or unexpected line ending after 'hide', at Voviridod:3"},
      {"file_server {\n index\n}", "wrong argument count or unexpected line ending after 'index', at Voviridod:3"},
      {"file_server {\n status\n}", "wrong argument count or unexpected line ending after 'status', at Voviridod:3"},
      {"file_server {\n pass_thru yes\n}",
       "wrong argument count or unexpected line ending after 'yes', at Voviridod:3"},
      {"file_server {\n disable_canonical_uris no\n}",
       "wrong argument count or unexpected line ending after 'no', at Voviridod:3"},
      {"file_server {\n etag_file_extensions\n}",
       "wrong argument count or unexpected line ending after 'etag_file_extensions', at Voviridod:3"},
      {"file_server {\n precompressed brotli\n}",
       "getting module named 'http.precompressed.brotli': module not registered: http.precompressed.brotli, at "
       "Voviridod:3"},
      {"file_server {\n colour red\n}", "unknown subdirective 'colour', at Voviridod:3"},
      {"file_server {\n browse {\n  sort sideways\n }\n}", "unknown sort option 'sideways', at Voviridod:4"},
      {"file_server {\n browse {\n  file_limit\n }\n}", "file_limit should have an integer value, at Voviridod:4"},
      {"file_server {\n browse {\n  file_limit ten\n }\n}", "file_limit should have an integer value, at Voviridod:4"},
      {"file_server {\n browse {\n  file_limit 5\n  file_limit 6\n }\n}",
       "file_limit is already enabled, at Voviridod:5"},
      {"file_server {\n browse {\n  reveal_symlinks\n  reveal_symlinks\n }\n}",
       "Symlinks path reveal is already enabled, at Voviridod:5"},
      {"file_server {\n browse {\n  plain_time_format\n }\n}",
       "plain_time_format is missing a time layout argument, at Voviridod:4"},
      {"file_server {\n browse {\n  plain_time_format 2006 01\n }\n}",
       "plain_time_format accepts exactly one time layout argument; enclose layouts containing spaces in quotes, at "
       "Voviridod:4"},
      {"file_server {\n browse {\n  plain_time_format \"\"\n }\n}",
       "plain_time_format requires a non-empty time layout argument, at Voviridod:4"},
      {"file_server {\n browse {\n  plain_time_format a\n  plain_time_format b\n }\n}",
       "plain_time_format is already set, at Voviridod:5"},
      {"file_server {\n browse {\n  colour\n }\n}", "unknown subdirective 'colour', at Voviridod:4"},
  };
  // Both views are copied into strings so that they can be joined into the full message.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), std::string(prefix) + std::string(c.want)) << c.body;
}

// Checks how the pattern list is divided into routes, and then the refusals, which need a prefix
// of their own because the directive's name is part of it.
TEST(TryFilesDirective, Forms) {
  const Case cases[] = {
      {"try_files {http.request.uri.path} /index.html",
       R"(route {"match":[{"file":{"try_files":["{http.request.uri.path}","/index.html"]}}],)"
       R"("handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]})"},
      {"try_files {http.request.uri.path} {http.request.uri.path}/ /index.php?{http.request.uri.query}&p={http.request.uri.path} {\n policy first_exist_fallback\n}",
       R"(route {"group":"group0","match":[{"file":{"try_files":["{http.request.uri.path}","{http.request.uri.path}/"],)"
       R"("try_policy":"first_exist_fallback"}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]})"
       "\n"
       R"(route {"group":"group0","match":[{"file":{"try_files":["/index.php"],"try_policy":"first_exist_fallback"}}],)"
       R"("handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}?{http.request.uri.query}\u0026p={http.request.uri.path}"}]})"},
      {"try_files a.html?x b.html c.html?y",
       R"(route {"group":"group0","match":[{"file":{"try_files":["a.html"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}?x"}]})"
       "\n"
       R"(route {"group":"group0","match":[{"file":{"try_files":["b.html"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]})"
       "\n"
       R"(route {"group":"group0","match":[{"file":{"try_files":["c.html"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}?y"}]})"},
      {"try_files =404", R"(route {"match":[{"file":{"try_files":["=404"]}}],)"
                         R"("handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]})"},
  };
  // Several routes come back as one string with a line break between them, which is why the longer
  // rows contain "\n".
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;

  const std::string_view prefix = "error: parsing fernifile tokens for 'try_files': ";
  // The first row has no patterns at all and fails before any block is read. The repeated policy
  // is reported at its second line, 4, and the misspelt polcy shows that an unknown word is
  // refused and not skipped.
  const Case errors[] = {
      {"try_files", "wrong argument count or unexpected line ending after 'try_files', at Voviridod:2"},
      {"try_files a {\n policy\n}", "wrong argument count or unexpected line ending after 'policy', at Voviridod:3"},
      {"try_files a {\n policy biggest\n}", "unrecognized try policy: biggest, at Voviridod:3"},
      {"try_files a {\n policy largest_size\n policy smallest_size\n}", "try policy already configured, at Voviridod:4"},
      {"try_files a {\n polcy first_exist\n}", "unrecognized subdirective: polcy, at Voviridod:3"},
  };
  // The same check as for file_server errors, with the try_files prefix in front of each message.
  for (const Case& c : errors) EXPECT_EQ(runSite(c.body), std::string(prefix) + std::string(c.want)) << c.body;
}

// Covers the file matcher when it is written as a named matcher. A matcher alone produces no
// route, so the rows pair it with a rewrite that uses @f, and the matcher's JSON is read from that
// route.
TEST(FileMatcher, VoviridodForms) {
  // The third row gathers patterns from three places, two file lines and a try_files line inside
  // the block, and expects them joined as a.html, b.html, c.html. A bare file gives an empty
  // object. The error rows spell out their whole text, since a failure in a matcher definition is
  // reported without the directive prefix used in the tests above. The fs subdirective is accepted
  // by file_server but refused here.
  const Case cases[] = {
      {"@f file\nrewrite @f /x", R"(route {"match":[{"file":{}}],"handle":[{"handler":"rewrite","uri":"/x"}]})"},
      {"@f file a.html b.html\nrewrite @f /x",
       R"(route {"match":[{"file":{"try_files":["a.html","b.html"]}}],"handle":[{"handler":"rewrite","uri":"/x"}]})"},
      {"@f {\n file a.html\n file b.html {\n  root /srv\n  try_files c.html\n  try_policy smallest_size\n"
       "  split_path .php .cgi\n }\n}\nrewrite @f /x",
       R"(route {"match":[{"file":{"root":"/srv","try_files":["a.html","b.html","c.html"],)"
       R"("try_policy":"smallest_size","split_path":[".php",".cgi"]}}],"handle":[{"handler":"rewrite","uri":"/x"}]})"},
      {"@f file {\n try_files\n}\nrewrite @f /x",
       "error: wrong argument count or unexpected line ending after 'try_files', at Voviridod:3"},
      {"@f file {\n root\n}\nrewrite @f /x", "error: wrong argument count or unexpected line ending after 'root', at Voviridod:3"},
      {"@f file {\n try_policy\n}\nrewrite @f /x",
       "error: wrong argument count or unexpected line ending after 'try_policy', at Voviridod:3"},
      {"@f file {\n split_path\n}\nrewrite @f /x",
       "error: wrong argument count or unexpected line ending after 'split_path', at Voviridod:3"},
      {"@f file {\n fs other\n}\nrewrite @f /x", "error: unrecognized subdirective: fs, at Voviridod:3"},
  };
  // Routes and errors share this one comparison, as runSite returns either of them as a string.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
