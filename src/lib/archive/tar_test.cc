/*
 * Exercises TarWriter and TarReader in memory. writeArchive collects the writer's output in a
 * string, sourceOf feeds such bytes back through a ReadFunc, and readArchive and readError loop
 * over Next and ReadContent until the end marker or the first failure. Forms the writer does not
 * emit are assembled from rawHeader, padded and kEnd. An Error converts to true when it holds a
 * failure, so EXPECT_FALSE on a writer call asserts success.
 */
#include "lib/archive/tar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ferni::lib::archive {
namespace {

using ::testing::HasSubstr;

struct Entry {
  TarHeader header;
  std::string content;
};

// Each header.size must equal its content's length: longer content fails in Write, shorter in the
// next WriteHeader or in Close. The checks are non-fatal, so bytes come back even then.
std::string writeArchive(const std::vector<Entry>& entries) {
  std::string out;
  TarWriter w([&](std::string_view data) {
    out.append(data);
    return Error();
  });
  for (const Entry& e : entries) {
    EXPECT_FALSE(w.WriteHeader(e.header)) << e.header.name;
    EXPECT_FALSE(w.Write(e.content));
  }
  EXPECT_FALSE(w.Close());
  return out;
}

// A reader over bytes that hands them out at most `step` at a time, so that
// headers and contents straddle the reader's refills.
ReadFunc sourceOf(std::string bytes, size_t step = SIZE_MAX) {
  // The offset is shared because std::function may copy the lambda and its call operator is const;
  // all copies then advance one position.
  auto pos = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), step, pos](std::span<char> buf) -> Result<size_t> {
    const size_t n = std::min({buf.size(), bytes.size() - *pos, step});
    std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<Entry> readArchive(const std::string& bytes, size_t step = SIZE_MAX) {
  TarReader r(sourceOf(bytes, step));
  std::vector<Entry> out;
  while (true) {
    Result<std::optional<TarHeader>> h = r.Next();
    // EXPECT_TRUE does not leave the function, so the next line must break before **h is
    // dereferenced; entries read so far are still returned.
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok() || !*h) break;
    Result<std::string> content = r.ReadContent(1 << 20);
    EXPECT_TRUE(content.ok());
    out.push_back({**h, content.valueOr("")});
  }
  return out;
}

// The error that reading the whole archive ends with.
Error readError(const std::string& bytes) {
  TarReader r(sourceOf(bytes));
  while (true) {
    Result<std::optional<TarHeader>> h = r.Next();
    if (!h.ok()) return h.error();
    if (!*h) return Error();
    if (Result<std::string> c = r.ReadContent(1 << 20); !c.ok()) return c.error();
  }
}

// A hand-made header block, for forms our writer never produces.
std::string rawHeader(std::string_view name, char type, std::string_view size_field, std::string_view magic = "ustar",
                      std::string_view mtime_field = "00000000000") {
  std::string b(512, '\0');
  std::memcpy(&b[0], name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(&b[100], "0000600", 7);
  std::memcpy(&b[108], "0000000", 7);
  std::memcpy(&b[116], "0000000", 7);
  std::memcpy(&b[124], size_field.data(), size_field.size());
  std::memcpy(&b[136], mtime_field.data(), mtime_field.size());
  b[156] = type;
  if (magic == "ustar") {
    // The literal is split because "\000" would be read as one octal escape, losing the two
    // version digits.
    std::memcpy(&b[257], "ustar\0" "00", 8);
  } else if (magic == "gnu") {
    std::memcpy(&b[257], "ustar  \0", 8);
  }
  // The checksum counts its own eight bytes as spaces, so they are filled in before summing. The
  // largest sum, 512 * 255 = 130560, is 377000 in octal and fits six digits; snprintf adds a NUL
  // and leaves the last space.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::snprintf(&b[148], 8, "%06o", sum);
  return b;
}

std::string padded(std::string s) {
  // The outer modulo leaves whole blocks alone: 201 bytes gain 311, while 512 gain 0 and not
  // another block.
  s.append((512 - s.size() % 512) % 512, '\0');
  return s;
}

const std::string kEnd(1024, '\0');

TEST(Tar, RoundTripKeepsNamesContentsAndTimes) {
  const std::string long_dir(120, 'd');
  // Sizes 0, 511, 512 and 513 surround the block boundary. A time of 1 << 40 exceeds the 2^33 - 1
  // that 11 octal digits hold, -5 has no octal form, and the 40-byte owner and 200-byte link
  // target overrun fields of 32 and 100 bytes.
  std::vector<Entry> entries = {
      {{.name = "empty", .mode = 0600, .size = 0, .mod_time = 1700000000}, ""},
      {{.name = "certificates/acme/example.com/example.com.key", .mode = 0600, .size = 511, .mod_time = 1},
       std::string(511, 'k')},
      {{.name = "exact", .size = 512, .mod_time = 2}, std::string(512, 'x')},
      {{.name = "over", .size = 513, .mod_time = 3}, std::string(513, 'y')},
      // too long for the name field, but it splits into prefix and name
      {{.name = long_dir + "/file", .size = 1}, "a"},
      // too long for both: a PAX header carries it
      {{.name = std::string(300, 'n') + "/" + std::string(150, 'm'), .size = 2}, "bc"},
      {{.name = "caf\xc3\xa9/na\xc3\xafve", .size = 1}, "z"},
      {{.name = "t", .uname = std::string(40, 'u'), .size = 0, .mod_time = int64_t{1} << 40}, ""},
      {{.name = "old", .size = 0, .mod_time = -5}, ""},
      {{.name = "dir/", .type = kTypeDir, .mode = 0700}, ""},
      {{.name = "link", .type = kTypeSymlink, .linkname = std::string(200, 'l')}, ""},
  };
  const std::string bytes = writeArchive(entries);
  EXPECT_EQ(bytes.size() % 512, 0u);
  // 7 does not divide 512, so headers, contents and padding arrive split across reads; SIZE_MAX
  // hands out as much as is asked for.
  for (size_t step : {SIZE_MAX, size_t{7}, size_t{512}}) {
    std::vector<Entry> got = readArchive(bytes, step);
    ASSERT_EQ(got.size(), entries.size()) << step;
    for (size_t i = 0; i < got.size(); i++) {
      const TarHeader& want = entries[i].header;
      const TarHeader& h = got[i].header;
      EXPECT_EQ(h.name, want.name);
      EXPECT_EQ(h.type, want.type);
      EXPECT_EQ(h.mode, want.mode);
      EXPECT_EQ(h.size, want.size);
      EXPECT_EQ(h.mod_time, want.mod_time) << want.name;
      EXPECT_EQ(h.uname, want.uname);
      EXPECT_EQ(h.linkname, want.linkname);
      EXPECT_EQ(got[i].content, entries[i].content) << want.name;
    }
  }
}

TEST(Tar, PlainEntriesNeedNoExtendedHeaders) {
  const std::string bytes = writeArchive({{{.name = "a/b", .size = 3}, "abc"}});
  EXPECT_EQ(bytes.size(), 512u + 512u + 1024u);
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(bytes[156], '0');
}

TEST(Tar, EmptyArchiveIsTheMarkerAlone) {
  EXPECT_EQ(writeArchive({}), kEnd);
  TarReader r(sourceOf(kEnd));
  for (int i = 0; i < 2; i++) {
    Result<std::optional<TarHeader>> h = r.Next();
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h->has_value());
  }
}

TEST(Tar, ReadsGNUAndPaxForms) {
  const std::string long_name(200, 'g');
  // Size fields are octal: 311 is 201, the 200-byte name and its NUL.
  std::string bytes;
  // GNU long name, then an entry with a negative base-256 time.
  bytes += rawHeader("././@LongLink", 'L', "00000000311", "gnu") + padded(long_name + '\0');
  // All 0xff but the last byte is -2 in 12-byte two's complement; the top bit of the first byte
  // marks base-256 rather than octal.
  std::string mtime(12, '\xff');
  mtime[0] = '\xff';
  mtime[11] = '\xfe';  // -2
  bytes += rawHeader("short", '0', "00000000002", "gnu", mtime) + padded("hi");
  // A global PAX header names the owner of what follows; a per-entry one
  // gives a fractional time before the epoch.
  const std::string global = "19 uname=everybody\n";
  // The leading 19 counts the whole record: 3 bytes for "19 ", 6 for the key and "=", 9 for the
  // value, 1 for the newline. In the octal size fields that is 23.
  const std::string local = "19 mtime=-1.500000\n";
  bytes += rawHeader("g", 'g', "00000000023") + padded(global);
  bytes += rawHeader("x", 'x', "00000000023") + padded(local);
  bytes += rawHeader("pax", '0', "00000000000");
  // A pre-POSIX directory: a regular type with a trailing slash.
  bytes += rawHeader("olddir/", '\0', "00000000000", "v7");
  // A symbolic link's size field does not mean content.
  bytes += rawHeader("sym", '2', "00000000005");
  bytes += kEnd;

  std::vector<Entry> got = readArchive(bytes);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].header.name, long_name);
  EXPECT_EQ(got[0].header.mod_time, -2);
  EXPECT_EQ(got[0].content, "hi");
  EXPECT_EQ(got[1].header.name, "pax");
  EXPECT_EQ(got[1].header.uname, "everybody");
  // -1.5 rounds down to -2; cutting off the fraction would give -1.
  EXPECT_EQ(got[1].header.mod_time, -2);
  EXPECT_TRUE(got[2].header.IsDir());
  EXPECT_EQ(got[3].header.type, kTypeSymlink);
  // The field said 5 but no content block follows; a reader that believed it would skip into the
  // end marker.
  EXPECT_EQ(got[3].header.size, 0);
}

TEST(Tar, DamagedOrHostileArchivesFail) {
  const std::string one = writeArchive({{{.name = "a", .size = 600}, std::string(600, 'a')}});
  std::string bad_sum = one;
  bad_sum[0] = 'b';
  std::string after_zero = std::string(512, '\0') + one;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The huge header claims 8^11 - 1 bytes with only the marker behind it, so it must be refused
  // from its size alone. Octal 10001 is 4097, one byte over kMaxNameSize. The PAX record says 9
  // bytes where 5 are present. The cut at 512 + 1024 falls exactly where the padded content ends.
  const std::vector<Case> cases = {
      {"cut inside the content", one.substr(0, 512 + 100), "unexpected EOF"},
      {"cut inside a header", one.substr(0, 100), "unexpected EOF"},
      {"no end marker", one.substr(0, 512 + 1024), "unexpected EOF"},
      {"checksum", bad_sum, "checksum mismatch"},
      {"data after a zero block", after_zero, "data after a zero block"},
      {"huge extended header", rawHeader("x", 'x', "77777777777") + kEnd, "extended header of"},
      {"long name", rawHeader("L", 'L', "00000010001", "gnu") + padded(std::string(4097, 'n')) +
                        rawHeader("f", '0', "00000000000") + kEnd,
       "name longer than 4096 bytes"},
      {"sparse", rawHeader("s", 'S', "00000000000", "gnu") + kEnd, "sparse files are not supported"},
      {"bad PAX record", rawHeader("x", 'x', "00000000005") + padded("9 a=b") + kEnd, "bad PAX record length"},
      {"bad size", rawHeader("f", '0', "0000000009z") + kEnd, "bad size field"},
  };
  for (const Case& c : cases) {
    Error err = readError(c.bytes);
    EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(Tar, ReaderErrorsAreSticky) {
  // 100 bytes are less than one header block, so Next fails. Read must then fail too and not
  // return 0, which would look like an entry's end.
  TarReader r(sourceOf(std::string(100, 'x')));
  EXPECT_FALSE(r.Next().ok());
  EXPECT_FALSE(r.Next().ok());
  std::array<char, 8> buf;
  EXPECT_FALSE(r.Read(buf).ok());
}

TEST(Tar, ContentStreamsAndIsBounded) {
  const std::string bytes = writeArchive({{{.name = "big", .size = 1000}, std::string(1000, 'q')},
                                          {{.name = "next", .size = 1}, "n"}});
  TarReader r(sourceOf(bytes));
  ASSERT_TRUE(r.Next().ok());
  // This refusal consumes nothing and does not stick: the Read below still succeeds.
  Result<std::string> refused = r.ReadContent(999);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("exceeds the limit of 999"));
  std::array<char, 300> buf;
  Result<size_t> n = r.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 300u);
  // Next skips the unread rest.
  Result<std::optional<TarHeader>> next = r.Next();
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ((*next)->name, "next");
  EXPECT_EQ(r.ReadContent(1).valueOr(""), "n");
  EXPECT_EQ(*r.Read(buf), 0u);
}

TEST(Tar, WriterRefusesMisuse) {
  auto sink = [](std::string_view) { return Error(); };
  {
    TarWriter w(sink);
    ASSERT_FALSE(w.WriteHeader({.name = "a", .size = 2}));
    EXPECT_THAT(w.Write("abc").message(), HasSubstr("has room for 2"));
    EXPECT_TRUE(w.Close());  // the failure sticks
  }
  {
    TarWriter w(sink);
    ASSERT_FALSE(w.WriteHeader({.name = "a", .size = 2}));
    ASSERT_FALSE(w.Write("a"));
    EXPECT_THAT(w.Close().message(), HasSubstr("lacks 1 of its bytes"));
  }
  // The explicit length 3 keeps the embedded NUL and what follows it. Each header gets a new
  // writer, since a stuck failure would make the later cases pass for the wrong reason.
  for (TarHeader h : {TarHeader{.name = ""}, TarHeader{.name = std::string("a\0b", 3)},
                      TarHeader{.name = std::string(4097, 'a')}, TarHeader{.name = "a", .size = -1}}) {
    TarWriter w(sink);
    EXPECT_TRUE(w.WriteHeader(h));
  }
  {
    TarWriter w(sink);
    ASSERT_FALSE(w.Close());
    EXPECT_TRUE(w.WriteHeader({.name = "late"}));
  }
  {
    TarWriter w([](std::string_view) { return Error("disk full"); });
    EXPECT_EQ(w.WriteHeader({.name = "a"}).message(), "disk full");
    EXPECT_EQ(w.Close().message(), "disk full");
  }
}

TEST(Tar, SafeMemberName) {
  // Only an element that is exactly ".." is refused, so "..a", "b.." and "..." pass; "ab:c" passes
  // because a drive name has one letter before the colon.
  for (std::string_view ok : {"a", "certificates/example/example.crt", "a/./b", "..a/b..", "a/...", "ab:c"})
    EXPECT_TRUE(SafeMemberName(ok)) << ok;
  for (std::string_view bad : std::vector<std::string_view>{"", "/abs/path", "\\abs", "../outside", "a/../../b", "a\\..\\..\\b", "..", "a/..", "C:x", "c:\\x",
        std::string_view("a\0b", 3)})
    EXPECT_FALSE(SafeMemberName(bad)) << bad;
}

}  // namespace
}  // namespace ferni::lib::archive
