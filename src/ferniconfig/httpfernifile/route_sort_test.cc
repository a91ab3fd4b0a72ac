#include "ferniconfig/httpfernifile/route_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/subroutes.h"
#include "lib/base/strings.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using fernihttp::RawMatcherSet;
using fernihttp::Route;
using lib::json::RawJSON;

// A value of directive dir described by label:
//   "-"     a route without matchers
//   "/x"    a route whose one set matches the path /x
//   "@x"    a route whose one set has a matcher but no path (x names it)
//   "2p:x"  one set with two paths; "2s:x" two sets
//   "S:x"   a subroute value
ConfigValue value(const std::string& dir, const std::string& label) {
  ConfigValue v{"route", {}, dir};
  Route r;
  r.group = label;  // carries the label through the sort
  if (label.starts_with("S:")) {
    Subroute s;
    s.routes.push_back(r);
    v.Value = s;
    return v;
  }
  if (label.starts_with('/')) {
    r.match.push_back(RawMatcherSet{{"path", RawJSON("[\"" + label + "\"]")}});
  } else if (label.starts_with('@')) {
    r.match.push_back(RawMatcherSet{{"method", RawJSON("[\"GET\"]")}});
  } else if (label.starts_with("2p:")) {
    r.match.push_back(RawMatcherSet{{"path", RawJSON(R"(["/p","/q"])")}});
  } else if (label.starts_with("2s:")) {
    r.match.push_back(RawMatcherSet{{"path", RawJSON(R"(["/p"])")}});
    r.match.push_back(RawMatcherSet{{"host", RawJSON(R"(["h"])")}});
  }
  v.Value = r;
  return v;
}

std::string label(const ConfigValue& v) {
  if (const auto* r = std::any_cast<Route>(&v.Value)) return r->group;
  return std::any_cast<Subroute>(v.Value).routes.at(0).group;
}

std::vector<std::string> order() {
  return {BuiltinDirectiveOrder().begin(), BuiltinDirectiveOrder().end()};
}

std::string sorted(std::vector<ConfigValue> values) {
  sortRoutes(values, order());
  std::vector<std::string> out;
  for (const ConfigValue& v : values) out.push_back(v.directive + " " + label(v));
  return lib::Join(out, ", ");
}

TEST(SortRoutes, OrdersByDirectiveThenPathSpecificity) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::string want;
  };
  const Case cases[] = {
      // Longer paths first, exact before wildcard, no matcher last.
      {{{"respond", "/a*"}, {"respond", "/abc"}, {"respond", "/a"}, {"respond", "-"}},
       "respond /abc, respond /a, respond /a*, respond -"},
      // vars and log_level mirror it.
      {{{"vars", "/a*"}, {"vars", "/abc"}, {"vars", "/a"}, {"vars", "-"}}, "vars -, vars /a*, vars /a, vars /abc"},
      {{{"respond", "/b"}, {"respond", "/a"}}, "respond /a, respond /b"},
      {{{"log_level", "/a"}, {"log_level", "/b"}}, "log_level /b, log_level /a"},
      // The directive's position decides first.
      {{{"reverse_proxy", "/very/long/path"}, {"respond", "-"}}, "respond -, reverse_proxy /very/long/path"},
      {{{"handle", "-"}, {"redir", "-"}, {"vars", "-"}}, "vars -, redir -, handle -"},
      // Several paths or several sets count as no path: only having
      // matchers matters.
      {{{"respond", "-"}, {"respond", "2p:a"}, {"respond", "2s:b"}}, "respond 2p:a, respond 2s:b, respond -"},
      {{{"respond", "2s:b"}, {"respond", "2p:a"}}, "respond 2s:b, respond 2p:a"},
      {{{"respond", "-"}, {"respond", "@m"}}, "respond @m, respond -"},
      {{{"vars", "@m"}, {"vars", "-"}}, "vars -, vars @m"},
      // Values that are no routes keep their places among each other.
      {{{"php_fastcgi", "S:2"}, {"php_fastcgi", "S:1"}}, "php_fastcgi S:2, php_fastcgi S:1"},
      {{{"respond", "S:1"}, {"respond", "-"}, {"respond", "S:2"}}, "respond S:1, respond -, respond S:2"},
      // A route with other matchers is unordered against single paths, which
      // are ordered among themselves: every ordered pair still comes out in
      // order, and the rest keeps the written order where it can.
      {{{"respond", "/a"}, {"respond", "@m"}, {"respond", "/abc"}, {"respond", "-"}, {"respond", "/a*"}},
       "respond @m, respond /abc, respond /a, respond /a*, respond -"},
      {{{"respond", "@m"}, {"respond", "-"}, {"respond", "/a"}, {"respond", "@n"}, {"respond", "/abc"}},
       "respond @m, respond @n, respond /abc, respond /a, respond -"},
      {{{"vars", "/abc"}, {"vars", "@m"}, {"vars", "/a"}, {"vars", "-"}}, "vars -, vars @m, vars /a, vars /abc"},
  };
  for (const Case& c : cases) {
    std::vector<ConfigValue> values;
    for (const auto& [dir, l] : c.in) values.push_back(value(dir, l));
    EXPECT_EQ(sorted(values), c.want);
  }
}

// The order of a directive's values by brute force: repeatedly the earliest
// written value that no remaining value must precede.
std::vector<std::string> stableTopological(const std::string& dir, std::vector<ConfigValue> values) {
  std::vector<std::string> out;
  while (!values.empty()) {
    for (size_t k = 0; k < values.size(); k++) {
      bool ready = std::none_of(values.begin(), values.end(),
                                [&](const ConfigValue& o) { return routeBefore(dir, o, values[k]); });
      if (ready) {
        out.push_back(label(values[k]));
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
  }
  return out;
}

bool strictWeakOrder(const std::string& dir, const std::vector<ConfigValue>& v) {
  auto incomparable = [&](size_t a, size_t b) {
    return !routeBefore(dir, v[a], v[b]) && !routeBefore(dir, v[b], v[a]);
  };
  for (size_t a = 0; a < v.size(); a++)
    for (size_t b = 0; b < v.size(); b++)
      for (size_t c = 0; c < v.size(); c++)
        if (incomparable(a, b) && incomparable(b, c) && !incomparable(a, c)) return false;
  return true;
}

// Random blocks: the result honours every pair the relation orders, is the
// stable topological order, and equals a stable sort whenever the relation
// is a strict weak order on the block.
TEST(SortRoutes, AgreesWithTheRelationOnRandomBlocks) {
  const std::vector<std::string> labels = {"-", "-", "/a", "/a*", "/abc", "/b", "/ab*", "@m", "@n", "2p:x", "S:s"};
  std::mt19937 rng(17);
  int consistent = 0;
  for (const std::string dir : {"respond", "vars"}) {
    for (int round = 0; round < 400; round++) {
      std::vector<ConfigValue> values;
      const size_t n = 1 + rng() % 7;
      for (size_t i = 0; i < n; i++) values.push_back(value(dir, labels[rng() % labels.size()] + std::to_string(i)));
      // Keep paths intact: the index suffix goes on non-path labels only.
      for (ConfigValue& v : values) {
        auto* r = std::any_cast<Route>(&v.Value);
        if (r && !r->match.empty() && r->match.size() == 1 && r->match[0].contains("path")) {
          std::string l = r->group;
          while (!l.empty() && std::isdigit(static_cast<unsigned char>(l.back()))) l.pop_back();
          r->match[0]["path"] = RawJSON("[\"" + l + "\"]");
        }
      }

      std::vector<ConfigValue> got = values;
      sortRoutes(got, order());
      std::vector<std::string> got_labels;
      for (const ConfigValue& v : got) got_labels.push_back(label(v));
      ASSERT_EQ(got_labels, stableTopological(dir, values));
      for (size_t i = 0; i < got.size(); i++)
        for (size_t j = i + 1; j < got.size(); j++) ASSERT_FALSE(routeBefore(dir, got[j], got[i]));

      if (strictWeakOrder(dir, values)) {
        consistent++;
        std::vector<ConfigValue> stable = values;
        std::stable_sort(stable.begin(), stable.end(),
                         [&](const ConfigValue& a, const ConfigValue& b) { return routeBefore(dir, a, b); });
        std::vector<std::string> stable_labels;
        for (const ConfigValue& v : stable) stable_labels.push_back(label(v));
        EXPECT_EQ(got_labels, stable_labels);
      }
    }
  }
  EXPECT_GT(consistent, 100);  // the comparison with a stable sort did run
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
