/*
 * Checks which header names survive filtering, what is logged for the removed ones, and which
 * configured entries are refused. The main test runs a table of cases through HeaderAliasFilter
 * and compares the remaining names and the captured log lines. Further tests cover field order,
 * the checked mark, error texts, one list used alone and a large number of names. The helpers
 * headerOf and namesOf build the input and read back the result.
 */
#include "modules/fernihttp/header_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/log/test_util.h"

namespace ferni::fernihttp {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Add canonicalises the names, so the cases may write x_real_ip and expect X_real_ip. Repeated
// names stay separate fields, which the tests for repeated values need.
lib::http::Header headerOf(const Fields& fields) {
  lib::http::Header h;
  for (const auto& [n, v] : fields) h.Add(n, v);
  return h;
}

// Gives one entry per field in header order, so a name that is kept twice would show up twice.
std::vector<std::string> namesOf(const lib::http::Header& h) {
  std::vector<std::string> names;
  for (const auto& f : h.Fields()) names.push_back(f.name);
  return names;
}

TEST(HeaderAliasFilter, Requests) {
  struct Case {
    std::string what;
    std::vector<std::string> underscore, dot;
    Fields in;
    std::vector<std::string> kept;
    std::vector<std::string> logs;  // a part of each line, in order
  };
  // Kept names and log texts use the canonical spelling, the inputs any spelling. In the prefix
  // case X_Custom_* compiles to X_custom_ and X-Custom-, so X-Custom-Anything goes but X-Customer
  // stays, lacking the second hyphen. In the dot case X.trace.id and X.Trace.Id become the same
  // name, so they count as two values and both go.
  const Case cases[] = {
      {"nothing configured: every name with _ or . goes, others stay",
       {},
       {},
       {{"X_real_ip", "1"}, {"Host-Ish", "h"}, {"x.custom", "2"}, {"X-Real-IP", "3"}, {"Accept", "*/*"}},
       {"Host-Ish", "X-Real-Ip", "Accept"},
       {R"j("msg":"dropping header containing underscore","header":"X_real_ip")j",
        R"j("msg":"dropping header containing dot","header":"X.custom")j"}},
      {"an expected name passes and its hyphenated look-alike goes",
       {"X_Real_IP"},
       {},
       {{"x_real_ip", "1"}, {"X-Real-IP", "2"}, {"Accept", "*/*"}},
       {"X_real_ip", "Accept"},
       {R"j("level":"debug","msg":"dropping hyphenated variant of expected underscore/dot header","header":"X-Real-Ip")j"}},
      {"an expected name sent twice is dropped altogether",
       {"X_Real_IP"},
       {},
       {{"x_real_ip", "1"}, {"Accept", "*/*"}, {"X_REAL_IP", "2"}},
       {"Accept"},
       {R"j("level":"warn","msg":"dropping allowlisted underscore header with repeated values (possible spoofing)","header":"X_real_ip","count":2)j"}},
      {"one line with commas is one value",
       {"X_Real_IP"},
       {},
       {{"x_real_ip", "1, 2, 3"}},
       {"X_real_ip"},
       {}},
      {"prefix rules",
       {"X_Custom_*"},
       {},
       {{"X_Custom_Anything", "1"}, {"X-Custom-Anything", "2"}, {"X-Customer", "3"}, {"Y_custom_a", "4"}},
       {"X_custom_anything", "X-Customer"},
       {R"j("msg":"dropping hyphenated variant of expected underscore/dot header","header":"X-Custom-Anything")j",
        R"j("msg":"dropping header containing underscore","header":"Y_custom_a")j"}},
      {"a short prefix makes every X- name a look-alike",
       {"X_*"},
       {},
       {{"X-Forwarded-For", "1"}, {"X_anything", "2"}, {"Via", "3"}},
       {"X_anything", "Via"},
       {R"j("header":"X-Forwarded-For")j"}},
      {"both characters: only an exact entry of either list lets it through",
       {"X_a.b", "X_*"},
       {"Y_c.d", "Z.*"},
       {{"X_a.b", "1"}, {"Y_c.d", "2"}, {"X_z.z", "3"}, {"Z.q_r", "4"}, {"Z.ok", "5"}, {"Y-C-D", "6"}},
       // Only the list's own character is hyphenated: Y_c.d stands for
       // Y_c-d, which holds "_" and so is no look-alike; Y-C-D is unrelated.
       {"X_a.b", "Y_c.d", "Z.ok", "Y-C-D"},
       {R"j("msg":"dropping header containing both underscore and dot","header":"X_z.z")j",
        R"j("msg":"dropping header containing both underscore and dot","header":"Z.q_r")j"}},
      {"both characters, repeated",
       {"X_a.b"},
       {},
       {{"X_a.b", "1"}, {"X_a.b", "2"}},
       {},
       {R"j("level":"warn","msg":"dropping allowlisted underscore/dot header with repeated values (possible spoofing)","header":"X_a.b","count":2)j"}},
      {"dot list",
       {},
       {"x.trace.id"},
       {{"X.trace.id", "1"}, {"X-Trace-Id", "2"}, {"x.other", "3"}, {"X.Trace.Id", "4"}},
       {},
       {R"j("msg":"dropping hyphenated variant of expected underscore/dot header","header":"X-Trace-Id")j",
        R"j("msg":"dropping header containing dot","header":"X.other")j",
        R"j("level":"warn","msg":"dropping allowlisted dot header with repeated values (possible spoofing)","header":"X.trace.id","count":2)j"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderAliasFilter f;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the lists
    // compiled.
    ASSERT_FALSE(f.Provision(c.underscore, c.dot));
    // The writer is shared with the logger's core, so the test can read the captured lines after
    // filtering.
    auto out = std::make_shared<lib::log::MemoryWriter>();
    lib::log::Logger logger(lib::log::NewTestCore(out));
    lib::http::Header h = headerOf(c.in);
    f.Filter(h, logger);
    EXPECT_THAT(namesOf(h), ElementsAreArray(c.kept));
    std::vector<std::string> lines = out->lines();
    // Names are decided in name order, so the log order is the name order.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want = c.logs;
    // The equal count makes a surplus or missing line fail. Each expected part is then searched
    // for in all lines, so the order of the lines is not tested.
    ASSERT_EQ(lines.size(), want.size()) << out->text();
    for (const std::string& part : want) {
      bool found = false;
      for (const std::string& l : lines) found = found || l.find(part) != std::string::npos;
      EXPECT_TRUE(found) << part << "\nin\n" << out->text();
    }
  }
}

// B_c at index 1 is the only field to go. The second A, X_id and C each move down one place, which
// exercises the in-place compaction with values that would reveal a mix-up.
TEST(HeaderAliasFilter, KeepsValuesAndOrderOfWhatStays) {
  HeaderAliasFilter f;
  ASSERT_FALSE(f.Provision({"X_Id"}, {}));
  lib::http::Header h = headerOf({{"A", "1"}, {"b_c", "x"}, {"A", "2"}, {"X_id", "7"}, {"C", "3"}});
  f.Filter(h, lib::log::Logger());
  EXPECT_EQ(h, headerOf({{"A", "1"}, {"A", "2"}, {"X_id", "7"}, {"C", "3"}}));
}

// Neither name holds '_' or '.' or is a look-alike of X_Id, so filterHeader returns before it asks
// for mutable fields and the marks set by AppendChecked survive.
TEST(HeaderAliasFilter, PlainRequestKeepsItsFieldsChecked) {
  // Fields the parser checked need no second check on their way out.
  HeaderAliasFilter f;
  ASSERT_FALSE(f.Provision({"X_Id"}, {}));
  lib::http::Header h;
  h.AppendChecked("Accept", "*/*");
  h.AppendChecked("User-Agent", "curl/8");
  f.Filter(h, lib::log::Logger());
  for (const auto& field : h.Fields()) EXPECT_TRUE(field.checked) << field.name;
}

TEST(HeaderAliasFilter, ProvisionErrors) {
  struct Case {
    std::vector<std::string> underscore, dot;
    std::string want;
  };
  // An entry is tested for non-ASCII bytes first, then for a misplaced '*', then for the missing
  // character. So "**" fails on the '*' left after its last one is cut, while "*" leaves an empty
  // base and fails for lacking '_'.
  const Case cases[] = {
      {{"X_Caf\xc3\xa9"}, {}, R"j(expected_underscore_headers: entry "X_Café" contains non-ASCII characters)j"},
      {{"a_*_b"}, {}, R"j(expected_underscore_headers: entry "a_*_b" has '*' in an invalid position (only a trailing '*' is allowed))j"},
      {{"**"}, {}, R"j(expected_underscore_headers: entry "**" has '*' in an invalid position (only a trailing '*' is allowed))j"},
      {{}, {"a*"}, R"j(expected_dot_headers: entry "a*" does not contain a '.')j"},
      {{"*"}, {}, R"j(expected_underscore_headers: entry "*" does not contain a '_')j"},
      {{"x.y"}, {}, R"j(expected_underscore_headers: entry "x.y" does not contain a '_')j"},
      // The underscore list is checked first.
      {{"nope"}, {"nope"}, R"j(expected_underscore_headers: entry "nope" does not contain a '_')j"},
  };
  for (const Case& c : cases) {
    HeaderAliasFilter f;
    lib::Error err = f.Provision(c.underscore, c.dot);
    ASSERT_TRUE(err) << c.want;
    // The whole message is compared, so the list name, the quoted entry and the wording are all
    // fixed by this test.
    EXPECT_EQ(err.message(), c.want);
  }
}

// The pass a server makes with one list at a time leaves the other list's
// names to the other pass.
TEST(HeaderAllowlist, SingleListPasses) {
  HeaderAllowlist u, d;
  ASSERT_FALSE(u.Provision({"X_Real_IP"}, '_'));
  ASSERT_FALSE(d.Provision({"x.trace"}, '.'));
  lib::http::Header h = headerOf({{"X_real_ip", "1"}, {"X.trace", "2"}, {"X-Real-Ip", "3"}, {"X-Trace", "4"},
                                  {"a_b", "5"}, {"a.b", "6"}, {"Ok", "7"}});
  // The underscore pass removes X-Real-Ip as a look-alike and A_b as unexpected. X.trace, X-Trace
  // and A.b concern only the dot list and stay.
  u.Filter(h);
  EXPECT_THAT(namesOf(h), ElementsAreArray({"X_real_ip", "X.trace", "X-Trace", "A.b", "Ok"}));
  // The dot pass removes X-Trace and A.b. X_real_ip stays although this list does not know it,
  // because a name with only '_' is not this pass's business.
  d.Filter(h);
  EXPECT_THAT(namesOf(h), ElementsAreArray({"X_real_ip", "X.trace", "Ok"}));
}

// An attacker's pile of look-alike names is handled in one sort, not one
// scan per name.
TEST(HeaderAliasFilter, ManyRuledNames) {
  HeaderAliasFilter f;
  ASSERT_FALSE(f.Provision({"X_c_*"}, {}));
  lib::http::Header h;
  for (int i = 0; i < 5000; ++i) h.Add("X_c_" + std::to_string(i), "v");
  // This repeats a name from the far end of the header, so its two fields are adjacent only after
  // sorting.
  h.Add("X_c_1", "again");
  f.Filter(h, lib::log::Logger());
  // Of 5001 fields both X_c_1 fields go, which leaves 4999. The other names fall under the prefix
  // and have one value each.
  EXPECT_EQ(h.Fields().size(), 4999u);
  EXPECT_FALSE(h.Has("X_c_1"));
  EXPECT_TRUE(h.Has("X_c_4999"));
}

}  // namespace
}  // namespace ferni::fernihttp
