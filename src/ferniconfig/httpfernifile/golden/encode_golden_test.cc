// Golden table of the encode directive: the lines of a site block in, the
// route it produces (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Runs forms of the encode directive through runSite and compares the printed route or error with
// the expected text. The table covers encoders named as arguments, encoders set up in a block, the
// response matcher and the minimum length, and then the inputs that are refused. Rows are
// independent, since runSite parses each body from scratch.
TEST(EncodeDirective, Forms) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // With no encoder named, even when the block sets only minimum_length, both zstd and gzip are
  // used, in that order. Encoders from the block come before those given as arguments: "encode
  // zstd {\n gzip 4\n}" prefers gzip, then zstd. "encodings" is keyed by name and so holds a
  // repeated gzip once, while "prefer" keeps both. An unknown encoder is reported with a position
  // only when it stands in the block.
  const Case cases[] = {
      {"encode", R"(route {"handle":[{"encodings":{"gzip":{},"zstd":{}},"handler":"encode","prefer":["zstd","gzip"]}]})"},
      {"encode gzip", R"(route {"handle":[{"encodings":{"gzip":{}},"handler":"encode","prefer":["gzip"]}]})"},
      {"encode /api/* zstd",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"encodings":{"zstd":{}},"handler":"encode","prefer":["zstd"]}]})"},
      {"encode {\n gzip 9\n}",
       R"(route {"handle":[{"encodings":{"gzip":{"level":9}},"handler":"encode","prefer":["gzip"]}]})"},
      {"encode zstd {\n gzip 4\n}",
       R"(route {"handle":[{"encodings":{"gzip":{"level":4},"zstd":{}},"handler":"encode","prefer":["gzip","zstd"]}]})"},
      {"encode {\n zstd best {\n  disable_checksum\n }\n gzip\n}",
       R"(route {"handle":[{"encodings":{"gzip":{},"zstd":{"checksum":false,"level":"best"}},"handler":"encode","prefer":["zstd","gzip"]}]})"},
      {"encode {\n minimum_length 1024\n}",
       R"(route {"handle":[{"encodings":{"gzip":{},"zstd":{}},"handler":"encode","minimum_length":1024,"prefer":["zstd","gzip"]}]})"},
      {"encode gzip {\n match {\n  status 2xx\n  header Content-Type text/*\n }\n}",
       R"(route {"handle":[{"encodings":{"gzip":{}},"handler":"encode","match":{"headers":{"Content-Type":["text/*"]},"status_code":[2]},"prefer":["gzip"]}]})"},
      // Accepted here; validation refuses the duplicate later.
      {"encode gzip gzip", R"(route {"handle":[{"encodings":{"gzip":{}},"handler":"encode","prefer":["gzip","gzip"]}]})"},
      {"encode br",
       "error: parsing fernifile tokens for 'encode': finding encoder module 'http.encoders.br': module not "
       "registered: http.encoders.br"},
      {"encode {\n br\n}", "error: parsing fernifile tokens for 'encode': getting module named 'http.encoders.br': "
                           "module not registered: http.encoders.br, at Voviridod:3"},
      {"encode {\n minimum_length\n}",
       "error: parsing fernifile tokens for 'encode': wrong argument count or unexpected line ending after "
       "'minimum_length', at Voviridod:3"},
      {"encode {\n minimum_length 1kb\n}",
       R"(error: parsing fernifile tokens for 'encode': strconv.Atoi: parsing "1kb": invalid syntax)"},
      {"encode {\n match {\n  status 200\n }\n match {\n  status 201\n }\n}",
       "error: parsing fernifile tokens for 'encode': matcher is defined more than once: match, at Voviridod:6"},
      {"encode {\n zstd fast\n}",
       "error: parsing fernifile tokens for 'encode': unexpected compression level, use one of 'fastest', 'better', "
       "'best', 'default', at Voviridod:3"},
  };
  // A mismatch does not stop the loop, and the streamed body identifies the row.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
