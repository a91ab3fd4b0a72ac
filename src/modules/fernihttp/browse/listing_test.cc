/*
 * Checks the listing's sorting, paging, size texts, breadcrumbs, name escaping and its text and
 * JSON forms. Listings are built in memory from entry(), with no directory or request involved.
 * Most tests are tables of inputs and expected results, and the failure message carries the input
 * so that the failing row can be found.
 */
#include "modules/fernihttp/browse/listing.h"

#include <gtest/gtest.h>

#include "lib/base/strings.h"

namespace ferni::fernihttp::browse {
namespace {

// Leaves URL, Mode and lower_name unset. Tests that need the first two set them themselves, and
// the empty lower_name makes HasExt lower the name on its own. mtime is in Unix seconds.
FileInfo entry(std::string name, int64_t size, int64_t mtime, bool dir = false) {
  FileInfo f;
  f.Name = std::move(name);
  f.Size = size;
  f.ModTime = lib::Time::FromUnix(mtime);
  f.IsDir = dir;
  return f;
}

// Joins with spaces, so an order can be compared as one string; the sample's names contain none.
std::string names(const Listing& l) {
  std::vector<std::string> out;
  for (const FileInfo& f : l.Items) out.push_back(f.Name);
  return lib::Join(out, " ");
}

// Names are unique by lower case and times by entry, so every order is
// fully determined although the sort is not stable.
Listing sample() {
  // Both directories have size 4096, more than any file here, so the size cases show that
  // directories lead regardless of that number and are ordered by name among themselves.
  Listing l;
  l.Items = {entry("b.txt", 30, 5), entry("Docs/", 4096, 1, true), entry("a.txt", 100, 3), entry("c.txt", 1, 4),
             entry("assets/", 4096, 2, true), entry("Zed.md", 7, 6)};
  return l;
}

TEST(ListingSort, OrdersByEachKey) {
  struct Case {
    std::string sort, order, want;
  };
  const Case cases[] = {
      {"name", "asc", "a.txt assets/ b.txt c.txt Docs/ Zed.md"},
      {"name", "desc", "Zed.md Docs/ c.txt b.txt assets/ a.txt"},
      {"namedirfirst", "asc", "assets/ Docs/ a.txt b.txt c.txt Zed.md"},
      {"namedirfirst", "desc", "Zed.md c.txt b.txt a.txt Docs/ assets/"},
      // Directories first by name, then files by size; reversed for desc.
      {"size", "asc", "assets/ Docs/ c.txt Zed.md b.txt a.txt"},
      {"size", "desc", "a.txt b.txt Zed.md c.txt Docs/ assets/"},
      {"time", "asc", "Docs/ assets/ a.txt c.txt b.txt Zed.md"},
      {"time", "desc", "Zed.md b.txt c.txt a.txt assets/ Docs/"},
      // An unknown key keeps the order the directory gave.
      {"bogus", "asc", "b.txt Docs/ a.txt c.txt assets/ Zed.md"},
  };
  for (const Case& c : cases) {
    Listing l = sample();
    // Empty limit and offset texts read as 0, so all six entries stay and only the order is
    // tested.
    l.applySortAndLimit(c.sort, c.order, "", "");
    EXPECT_EQ(names(l), c.want) << c.sort << " " << c.order;
    EXPECT_EQ(l.Sort, c.sort);
    EXPECT_EQ(l.Order, c.order);
  }
}

// want_limit and want_offset are the values recorded in the listing, which can differ from the
// texts passed in: a limit that cuts nothing is recorded as 0 unless it equals the number of
// entries left.
TEST(ListingSort, PagesAfterSorting) {
  struct Case {
    std::string limit, offset;
    size_t kept;
    int64_t want_limit, want_offset;
  };
  const Case cases[] = {
      {"2", "5", 1, 0, 5},   // the limit exceeds what remains
      {"6", "", 6, 6, 0},    // a limit of exactly all entries is reported
      {"", "10", 0, 0, 10},  // an offset past the end leaves none but is reported
      {"0", "", 6, 0, 0},    {"-3", "", 6, 0, 0},  {"x", "", 6, 0, 0},
      {"2", "1", 2, 2, 1},   {"", "-1", 6, 0, 0},
      {"99999999999999999999", "", 6, 0, 0},  // huge: larger than what there is
      {"", "99999999999999999999", 0, 0, INT64_MAX},
  };
  for (const Case& c : cases) {
    Listing l = sample();
    l.applySortAndLimit("name", "asc", c.limit, c.offset);
    EXPECT_EQ(l.Items.size(), c.kept) << c.limit << "/" << c.offset;
    EXPECT_EQ(l.Limit, c.want_limit) << c.limit << "/" << c.offset;
    EXPECT_EQ(l.Offset, c.want_offset) << c.limit << "/" << c.offset;
  }
  // Sorted by name the sample starts a.txt, assets/, b.txt. Dropping one and keeping two gives the
  // last two of these, which shows that paging follows the sort and that the offset applies before
  // the limit.
  Listing l = sample();
  l.applySortAndLimit("name", "asc", "2", "1");
  EXPECT_EQ(names(l), "assets/ b.txt");
}

TEST(HumanSize, IECUnitsWithTwoSignificantDigits) {
  // The values sit at the edges: 9 and 10 around the first decimal rule, 1023 and 1024 around the
  // unit change. 1048575 is 1023.999 KiB and rounds to "1024 KiB" because the unit is chosen
  // before rounding. INT64_MAX is just under 2^63, which is 8 times 2^60, and reaches the last
  // unit.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},           {9, "9 B"},           {10, "10 B"},          {1023, "1023 B"},
      {1024, "1.0 KiB"},    {1536, "1.5 KiB"},    {10239, "10 KiB"},     {15360, "15 KiB"},
      {1048575, "1024 KiB"}, {1048576, "1.0 MiB"}, {int64_t{5} << 40, "5.0 TiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(humanSize(bytes), want) << bytes;
}

TEST(Breadcrumbs, LinksClimbToEachAncestor) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> want;  // text, link
  };
  // A trailing slash adds no crumb: "/a/b%20c/d/" gives four, and the last links to itself with an
  // empty link.
  const Case cases[] = {
      {"", {}},
      {"/", {{"/", ""}}},
      {"/a", {{"/", "../"}, {"a", ""}}},
      {"/a/b%20c/d/", {{"/", "../../../"}, {"a", "../../"}, {"b c", "../"}, {"d", ""}}},
      {"/x/%zz", {{"/", "../../"}, {"x", "../"}, {"", ""}}},  // an undecodable segment has no text
  };
  for (const Case& c : cases) {
    Listing l;
    l.Path = c.path;
    const std::vector<Crumb> got = l.Breadcrumbs();
    // Must stop the test on a mismatch, since the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.path;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Text, c.want[i].first) << c.path << " " << i;
      EXPECT_EQ(got[i].Link, c.want[i].second) << c.path << " " << i;
    }
  }
}

TEST(EntryNames, EscapedAsPaths) {
  // The slash stays so that a directory's name keeps its ending. The colon stays too, which is why
  // an entry's URL starts with "./": a bare "a:b" would be read as a scheme. "ü" is two bytes in
  // UTF-8 and becomes two escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a%20b"},
      {"?", "%3F"},
      {"#x%y", "%23x%25y"},
      {"ü.txt", "%C3%BC.txt"},
      {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
      {"\"<>'", "%22%3C%3E%27"},
      {"dir/", "dir/"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(escapeEntryName(name), want) << name;
}

TEST(EntryMethods, HasExtIgnoresCase) {
  FileInfo f = entry("Photo.JPG", 1, 0);
  const std::vector<std::string> images = {".png", ".jpg"};
  const std::vector<std::string> texts = {".txt"};
  EXPECT_TRUE(f.HasExt(images));
  EXPECT_FALSE(f.HasExt(texts));
  // With no extensions to compare, nothing matches.
  EXPECT_FALSE(f.HasExt({}));
  EXPECT_EQ(entry("x", 1, 1709802303).HumanModTime(kDefaultPlainTimeLayout), "March 7, 2024 at 09:05:03");
}

TEST(TextForm, ColumnsAlignedWithTabs) {
  Listing l;
  // The first column is 24 wide, so "short" needs three tabs, ending at 8, 16 and 24, while the
  // 22-character name needs one. The widest size, "1.5 KiB", has 7 characters, which makes that
  // column 8 wide and gives each size cell one tab.
  l.Items = {entry("short", 9, 1709802303), entry("a-rather-long-name.txt", 1536, 0)};
  std::string out;
  l.appendText(out, "");
  // Widest name 22 characters: the column is 24 wide (23 rounded up to 8).
  EXPECT_EQ(out,
            "Name\t\t\tSize\tModified\n"
            "----\t\t\t----\t--------\n"
            "short\t\t\t9 B\tMarch 7, 2024 at 09:05:03\n"
            "a-rather-long-name.txt\t1.5 KiB\tJanuary 1, 1970 at 00:00:00\n");

  // Characters, not bytes, count; a custom layout applies.
  Listing u;
  // Seven characters make a column of 8 and one tab after "Name". Counted as 14 bytes the column
  // would be 16 wide and "Name" would get two.
  u.Items = {entry("ééééééé", 10, 0)};
  // appendText adds to the string, so the earlier table has to be cleared first.
  out.clear();
  u.appendText(out, "2006-01-02");
  EXPECT_EQ(out, "Name\tSize\tModified\n----\t----\t--------\nééééééé\t10 B\t1970-01-01\n");

  // A listing without entries still prints its two heading rows.
  Listing empty;
  out.clear();
  empty.appendText(out, "");
  EXPECT_EQ(out, "Name\tSize\tModified\n----\t----\t--------\n");
}

TEST(JSONForm, ItemsOnlyWithEscapes) {
  Listing l;
  std::string out;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. No entries
  // give "[]", not null.
  ASSERT_FALSE(l.appendJSON(out));
  EXPECT_EQ(out, "[]\n");

  FileInfo f = entry("<b>&.txt", 5, 0);
  // The second argument is nanoseconds: 120000000 is 0.12 s and prints as ".12", without trailing
  // zeros.
  f.ModTime = lib::Time::FromUnix(1709802303, 120000000);
  f.URL = "./" + escapeEntryName(f.Name);
  // Octal 0644 is 420, the decimal number expected in the JSON.
  f.Mode = 0644;
  FileInfo link = entry("ln", 3, 1709802303);
  link.IsSymlink = true;
  link.SymlinkPath = "target";
  link.URL = "./ln";
  l.Items = {f, link};
  // Set to show that the listing's own fields do not reach the output.
  l.Name = "ignored";
  out.clear();
  ASSERT_FALSE(l.appendJSON(out));
  // The "&" passes path escaping unchanged and is then escaped by JSON, while "<" in the URL is
  // already "%3C". symlink_path appears only for the link, as it is left out when empty.
  EXPECT_EQ(out,
            R"([{"name":"\u003cb\u003e\u0026.txt","size":5,"url":"./%3Cb%3E\u0026.txt","mod_time":"2024-03-07T09:05:03.12Z",)"
            R"("mode":420,"is_dir":false,"is_symlink":false},)"
            R"({"name":"ln","size":3,"url":"./ln","mod_time":"2024-03-07T09:05:03Z","mode":0,"is_dir":false,)"
            R"("is_symlink":true,"symlink_path":"target"}])"
            "\n");
}

}  // namespace
}  // namespace ferni::fernihttp::browse
