/*
 * Tests the hash modules through their public methods, and the line reader of the hash-password
 * command through a real pipe. The Argon2id and bcrypt tests make texts at low cost, feed them
 * back to Compare, and keep two outcomes apart: a wrong password is a result holding false, an
 * unusable stored text is a result holding an error.
 */
#include "modules/fernihttp/ferniauth/hashes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "modules/fernihttp/ferniauth/hash_password.h"

namespace ferni::fernihttp::ferniauth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DecodeHash, AcceptsPrefixlessParametersAndRejectsMalformedTexts) {
  // The parameters carry no "m=", "t=" or "p=", so their order alone gives them meaning. The two
  // base64 fields decode to 8 and 9 bytes, and the 9 becomes keyLen.
  lib::Result<DecodedArgon2id> d = DecodeHash("$argon2id$v=19$64,2,3$c29tZXNhbHQ$a2V5a2V5a2V5");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->params.memory, 64u);
  EXPECT_EQ(d->params.time, 2u);
  EXPECT_EQ(d->params.threads, 3u);
  EXPECT_EQ(d->params.salt, "somesalt");
  EXPECT_EQ(d->key, "keykeykey");
  EXPECT_EQ(d->params.keyLen, 9u);

  // Each text departs from a valid one in one place. The numeric cases sit just past their width:
  // 256 does not fit 8 bits and 4294967296 is 2^32. In the spare-bits case, 11 characters carry 66
  // bits for a 64-bit salt; "Q" leaves the last two at zero, while "R" sets one.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$a2V5$x", "invalid hash format"},
      {"$argon2i$v=19$m=64,t=1,p=1$c29tZXNhbHQ$a2V5", "unsupported variant: argon2i"},
      {"$argon2id$v=16$m=64,t=1,p=1$c29tZXNhbHQ$a2V5", "incompatible version: 16"},
      {"$argon2id$v=x$m=64,t=1,p=1$c29tZXNhbHQ$a2V5", "invalid version: "},
      {"$argon2id$v=19$m=64,t=1$c29tZXNhbHQ$a2V5", "invalid parameters"},
      {"$argon2id$v=19$m=64,t=1,p=256$c29tZXNhbHQ$a2V5", "invalid parallelism parameter: "},
      {"$argon2id$v=19$m=4294967296,t=1,p=1$c29tZXNhbHQ$a2V5", "invalid memory parameter: "},
      {"$argon2id$v=19$m=64,t=-1,p=1$c29tZXNhbHQ$a2V5", "invalid iterations parameter: "},
      {"$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ=$a2V5", "decode salt: "},
      // Non-zero unused bits in the last character.
      {"$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHR$a2V5", "decode salt: "},
      {"$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$a2V5=", "decode key: "},
  };
  for (const Case& c : cases) {
    lib::Result<DecodedArgon2id> got = DecodeHash(c.text);
    ASSERT_FALSE(got) << c.text;
    // A prefix match, because the wrapped messages go on with the cause from the parser or
    // decoder.
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.text;
  }
}

TEST(Argon2idHash, HashesAndCompares) {
  Argon2idHash h;
  h.time = 1;
  h.memory = 64;
  h.threads = 1;
  // A 32-byte key takes 43 unpadded base64 characters and the 16-byte salt 22, which the total
  // length checked below depends on.
  h.keyLen = 32;
  lib::Result<std::string> a = h.Hash("secret");
  lib::Result<std::string> b = h.Hash("secret");
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, StartsWith("$argon2id$v=19$m=64,t=1,p=1$"));
  EXPECT_EQ(a->size(), 97u - 3);  // "m=64" is three digits shorter than "m=47104"
  EXPECT_NE(*a, *b);              // a new salt each time

  EXPECT_EQ(h.Compare(*a, "secret").value(), true);
  lib::Result<bool> wrong = h.Compare(*a, "Secret");
  // The result itself must be good before its value is looked at: a mismatch is not an error.
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  lib::Result<bool> bad = h.Compare("$argon2i$v=19$m=64,t=1,p=1$c29tZXNhbHQ$a2V5", "secret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported variant: argon2i");
  // Parameters the algorithm cannot run with are refused, not run.
  EXPECT_FALSE(h.Compare("$argon2id$v=19$m=64,t=0,p=1$c29tZXNhbHQ$a2V5a2V5", "secret"));
  // Both texts decode, as 0 is a valid number, and are then stopped by the checks in
  // deriveArgon2id.
  EXPECT_FALSE(h.Compare("$argon2id$v=19$m=64,t=1,p=0$c29tZXNhbHQ$a2V5a2V5", "secret"));

  // A fixed salt gives a fixed text.
  h.salt = "0123456789abcdef";
  EXPECT_EQ(h.Hash("secret").value(), h.Hash("secret").value());
}

TEST(FakeHashes, AreValidTextsOfTheirKind) {
  // All its parameters are zero, which does not disturb Compare: it works from those in the fake
  // text.
  Argon2idHash a;
  const std::string fa = a.FakeHash();
  EXPECT_EQ(fa.size(), 97u);
  EXPECT_THAT(fa, StartsWith("$argon2id$v=19$m=47104,t=1,p=1$"));
  lib::Result<DecodedArgon2id> d = DecodeHash(fa);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->params.salt.size(), 16u);
  EXPECT_EQ(d->key.size(), 32u);
  EXPECT_EQ(a.Compare(fa, "guess").value(), false);

  BcryptHash b;
  const std::string fb = b.FakeHash();
  EXPECT_EQ(fb.size(), 60u);
  // Just the form is checked; a comparison would cost a full bcrypt run at cost 14.
  EXPECT_THAT(fb, StartsWith("$2a$14$"));
}

TEST(BcryptHash, HashesAndCompares) {
  BcryptHash h;
  // The lowest cost bcrypt takes, which keeps the test quick; the text writes it with two digits,
  // "04".
  h.cost = 4;
  lib::Result<std::string> a = h.Hash("secret");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->size(), 60u);
  EXPECT_THAT(*a, StartsWith("$2a$04$"));
  EXPECT_EQ(h.Compare(*a, "secret").value(), true);
  lib::Result<bool> wrong = h.Compare(*a, "secreT");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  EXPECT_FALSE(h.Compare("$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$a2V5", "secret"));
  // 7 + 53 characters give the right length and shape, so this text reaches crypt_r and is refused
  // there for its cost.
  EXPECT_FALSE(h.Compare("$2a$99$" + std::string(53, 'a'), "secret"));

  // The facility reads C strings: a password with a NUL must not match its
  // prefix, and none can be hashed.
  EXPECT_EQ(h.Compare(*a, std::string("secret\0more", 11)).value(), false);
  // The explicit length keeps the NUL and what follows it; built from the literal alone, the
  // string would end at "a".
  EXPECT_FALSE(h.Hash(std::string("a\0b", 3)));
  lib::Result<std::string> long_pw = h.Hash(std::string(73, 'x'));
  ASSERT_FALSE(long_pw);
  EXPECT_EQ(long_pw.error().message(), "bcrypt: password length exceeds 72 bytes");
  // 72 bytes is the longest password accepted, one less than the refused one above.
  EXPECT_TRUE(h.Hash(std::string(72, 'x')));

  // Out-of-range costs fall back to 14 (checked without hashing at 14 twice).
  h.cost = 3;
  lib::Result<std::string> d = h.Hash("x");
  ASSERT_TRUE(d);
  EXPECT_THAT(*d, StartsWith("$2a$14$"));
}

TEST(ReadPasswordLine, TakesTheFirstLine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abcdef\r\n", "abcdef"}, {"abcdef\n", "abcdef"}, {"abc\r", "abc\r"},
      {"", ""},                 {"a\nb\n", "a"},         {"pass word", "pass word"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing before anyone reads does not block, since these short inputs fit in the pipe's
    // buffer.
    ASSERT_EQ(::write(fds[1], c.in.data(), c.in.size()), static_cast<ssize_t>(c.in.size()));
    ::close(fds[1]);
    // The write end is closed by now, so an input without a line feed, such as "pass word", ends
    // at end-of-file instead of waiting for more. "abc\r" keeps its carriage return because no
    // line feed follows it.
    lib::Result<std::string> got = readPasswordLine(fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::ferniauth
