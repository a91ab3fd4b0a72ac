/*
 * Turns file-server flags into a configuration, marshals it to JSON and compares the full text
 * with a hand-written document, so key order and omitted fields count as much as values. The
 * documents test walks a table of flag sets, and the precompressed test adds the encodings and one
 * failing name. Both go through one helper that returns either the JSON or the error as a string.
 */
#include "modules/fernihttp/fileserver/command.h"

#include <gtest/gtest.h>

#include "lib/json/record.h"

namespace ferni::fernihttp::fileserver {
namespace {

// Stands first in the handler list of every case that leaves noCompress unset. The encodings
// object has its keys in sorted order, so the preference of zstd over gzip shows only in the
// prefer array.
constexpr std::string_view kCompress =
    R"({"encodings":{"gzip":{},"zstd":{}},"handler":"encode","prefer":["zstd","gzip"]})";

// Errors come back with an "error: " prefix, so a flag set that fails unexpectedly shows its
// message in the comparison.
std::string document(const fileServerFlags& flags) {
  lib::Result<fileServerPlan> plan = buildFileServerConfig(flags);
  if (!plan) return "error: " + plan.error().message();
  lib::Result<std::string> json = lib::json::Marshal(plan->config);
  return json ? *json : "error: " + json.error().message();
}

// The document around one server's listen address, route and extras.
std::string expected(std::string_view listen, std::string_view route, std::string_view server_extra = "",
                     std::string_view doc_extra = "") {
  // The extras are pasted in raw and carry their own commas: doc_extra ends with one because
  // "apps" follows it, server_extra begins with one because it follows the routes array.
  return std::string(R"({"admin":{"disabled":true,"config":{"persist":false}},)") + std::string(doc_extra) +
         R"("apps":{"http":{"servers":{"static":{"listen":[")" + std::string(listen) +
         R"("],"read_header_timeout":10000000000,"idle_timeout":30000000000,"max_header_bytes":10240,"routes":[)" +
         std::string(route) + "]" + std::string(server_extra) + "}}}}}";
}

TEST(FileServerCommand, Documents) {
  struct Case {
    const char* what;
    fileServerFlags flags;
    std::string want;
  };
  fileServerFlags none;
  fileServerFlags domain;
  domain.domain = "example.com";
  // Copied from the domain case: the explicit address replaces the :443 that a domain alone gives,
  // while the host matcher stays.
  fileServerFlags listen_domain = domain;
  listen_domain.listen = ":8080";
  fileServerFlags templates;
  templates.noCompress = true;
  templates.templates = true;
  templates.root = "/srv/www";
  fileServerFlags browse;
  browse.noCompress = true;
  browse.browse = true;
  browse.listen = "127.0.0.1:8080";
  fileServerFlags browse_reveal = browse;
  browse_reveal.revealSymlinks = true;
  // A limit of 0 leaves file_limit out of the document, so browse becomes an empty object but is
  // still present.
  fileServerFlags browse_no_limit = browse;
  browse_no_limit.fileLimit = 0;
  // Without browse there is no object to hold reveal_symlinks, so the flag leaves no trace in the
  // document.
  fileServerFlags reveal_only;
  reveal_only.noCompress = true;
  reveal_only.revealSymlinks = true;
  fileServerFlags logs;
  logs.noCompress = true;
  logs.accessLog = true;
  logs.debug = true;

  const std::string file_server = R"({"handler":"file_server"})";
  const Case cases[] = {
      {"no flags", none, expected(":80", R"({"handle":[)" + std::string(kCompress) + "," + file_server + "]}")},
      {"domain", domain,
       expected(":443", R"({"match":[{"host":["example.com"]}],"handle":[)" + std::string(kCompress) + "," +
                            file_server + "]}")},
      {"listen and domain", listen_domain,
       expected(":8080", R"({"match":[{"host":["example.com"]}],"handle":[)" + std::string(kCompress) + "," +
                             file_server + "]}")},
      {"templates, no compression", templates,
       expected(":80", R"({"handle":[{"file_root":"/srv/www","handler":"templates"},)"
                       R"({"handler":"file_server","root":"/srv/www"}]})")},
      {"browse", browse,
       expected("127.0.0.1:8080", R"({"handle":[{"browse":{"file_limit":10000},"handler":"file_server"}]})")},
      {"browse and links", browse_reveal,
       expected("127.0.0.1:8080",
                R"({"handle":[{"browse":{"file_limit":10000,"reveal_symlinks":true},"handler":"file_server"}]})")},
      {"browse without a limit", browse_no_limit,
       expected("127.0.0.1:8080", R"({"handle":[{"browse":{},"handler":"file_server"}]})")},
      {"links without browse", reveal_only, expected(":80", R"({"handle":[{"handler":"file_server"}]})")},
      {"access log and debug", logs, expected(":80", R"({"handle":[{"handler":"file_server"}]})", R"(,"logs":{})",
                                              R"("logging":{"logs":{"default":{"level":"DEBUG"}}},)")},
  };
  for (const Case& c : cases) EXPECT_EQ(document(c.flags), c.want) << c.what;
}

TEST(FileServerCommand, Precompressed) {
  fileServerFlags flags;
  flags.noCompress = true;
  // The object's keys come out sorted, br before zstd, so the order given here survives only in
  // precompressed_order.
  flags.precompressed = {"zstd", "br"};
  EXPECT_EQ(document(flags),
            expected(":80", R"({"handle":[{"handler":"file_server","precompressed":{"br":{},"zstd":{}},)"
                            R"("precompressed_order":["zstd","br"]}]})"));

  // One unknown encoding fails the whole build. Only the start of the message is compared, up to
  // the module's name.
  flags.precompressed = {"gzip", "xz"};
  const std::string err = document(flags);
  EXPECT_TRUE(err.starts_with("error: getting module named 'http.precompressed.xz': ")) << err;
}

}  // namespace
}  // namespace ferni::fernihttp::fileserver
