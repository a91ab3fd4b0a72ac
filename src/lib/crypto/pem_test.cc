/*
 * Checks PEM encoding and decoding against each other, then decoding alone against a table of
 * well-formed and broken inputs. Table cases that expect no block also require rest to be the
 * whole input. Headers get a check of their own after the loop, since the table compares only type
 * and bytes.
 */
#include "lib/crypto/pem.h"

#include <gtest/gtest.h>

namespace ferni::lib::crypto {
namespace {

TEST(Pem, EncodeDecodeRoundTrip) {
  std::string der(200, '\0');
  // The product wraps at 256 and 7 is odd, so the 200 bytes all differ and include zero and values
  // above 127.
  for (size_t i = 0; i < der.size(); i++) der[i] = static_cast<char>(i * 7);
  const std::string pem = PemEncode("TEST", der);
  // 11 characters of "-----BEGIN ", 4 of type, 5 dashes and the newline make 21, which is also
  // where the body starts.
  EXPECT_EQ(pem.substr(0, 21), "-----BEGIN TEST-----\n");
  // 64 characters per body line.
  EXPECT_EQ(pem.find('\n', 21) - 21, 64u);
  std::string_view rest;
  auto block = PemDecode(pem + "after", &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "TEST");
  EXPECT_EQ(block->bytes, der);
  EXPECT_EQ(rest, "after");
}

// Failures cover a marker in mid-line, a wrong or missing END line and bad base64. "malformed then
// good" shows that the search goes on after a broken block.
TEST(Pem, DecodeTable) {
  struct Case {
    const char* name;
    std::string input;
    bool found;
    std::string type;
    std::string bytes;
  } cases[] = {
      {"empty", "", false, "", ""},
      {"no block", "just text\n", false, "", ""},
      {"crlf lines", "-----BEGIN A-----\r\naGk=\r\n-----END A-----\r\n", true, "A", "hi"},
      {"leading text", "junk\n-----BEGIN A-----\naGk=\n-----END A-----\n", true, "A", "hi"},
      {"mismatched end", "-----BEGIN A-----\naGk=\n-----END B-----\n", false, "", ""},
      {"bad base64", "-----BEGIN A-----\na!k=\n-----END A-----\n", false, "", ""},
      {"missing end", "-----BEGIN A-----\naGk=\n", false, "", ""},
      {"begin mid-line", "x-----BEGIN A-----\naGk=\n-----END A-----\n", false, "", ""},
      {"malformed then good", "-----BEGIN A-----\n!!\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       true, "B", "hi"},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGk=\n-----END A-----\n", true, "A", "hi"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", true, "A", ""},
  };
  for (const auto& c : cases) {
    std::string_view rest;
    auto block = PemDecode(c.input, &rest);
    // Fatal on a mismatch, because the lines after it rely on found telling whether block may be
    // dereferenced.
    ASSERT_EQ(block.has_value(), c.found) << c.name;
    if (!block) {
      EXPECT_EQ(rest, c.input) << c.name;
      continue;
    }
    EXPECT_EQ(block->type, c.type) << c.name;
    EXPECT_EQ(block->bytes, c.bytes) << c.name;
  }
  std::string_view rest;
  auto h = PemDecode("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGk=\n-----END A-----\n", &rest);
  // Fatal, so that the indexing below cannot run past the end of the list.
  ASSERT_EQ(h->headers.size(), 2u);
  EXPECT_EQ(h->headers[0].first, "Proc-Type");
  EXPECT_EQ(h->headers[0].second, "4,ENCRYPTED");
}

}  // namespace
}  // namespace ferni::lib::crypto
