// Golden table of route order inside a block: directive order first, then
// path specificity among one directive's routes.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

using HandlerFields = std::map<std::string, lib::json::RawJSON>;

// What one handler shows in the table: its "body" text, else its variables
// ("n=1", "log_level=warn"), else its handler name.
std::string show(const lib::json::RawJSON& handler) {
  HandlerFields fields;
  if (Error err = lib::json::Unmarshal(handler.view(), fields)) return "!" + err.message();
  std::string text;
  if (auto it = fields.find("body"); it != fields.end() && !lib::json::Unmarshal(it->second.view(), text)) return text;
  std::string vars;
  for (const auto& [k, v] : fields) {
    if (k != "handler" && k != "status_code" && k != "headers") vars += (vars.empty() ? "" : ",") + k + "=" + v.text();
  }
  if (!vars.empty()) return vars;
  lib::json::Unmarshal(fields["handler"].view(), text);
  return text;
}

// The routes of the block's one handle directive, in the order they run,
// each as its handlers joined by "+" and its group in brackets.
std::string routes(const fernihttp::RouteList& list) {
  std::vector<std::string> names;
  for (const fernihttp::Route& r : list) {
    std::vector<std::string> handlers;
    for (const lib::json::RawJSON& h : r.handle) {
      Subroute nested;
      if (h.view().find(R"("handler":"subroute")") != std::string_view::npos &&
          !lib::json::Unmarshal(h.view(), nested)) {
        handlers.push_back("{" + routes(nested.routes) + "}");
      } else {
        handlers.push_back(show(h));
      }
    }
    names.push_back(lib::Join(handlers, "+") + (r.group.empty() ? "" : "[" + r.group + "]"));
  }
  return lib::Join(names, " ");
}

std::string order(std::string_view body, const Options& options = {}) {
  SiteResult site = siteValues(body, options);
  if (!site.error.empty()) return "error: " + site.error;
  if (site.values.size() != 1) return "!one value expected";
  return routes({std::any_cast<fernihttp::Route>(site.values[0].Value)});
}

TEST(RouteOrder, Table) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  const Case cases[] = {
      // vars and log_level: routes without matchers first, then shorter
      // paths; the others: longer paths first, the exact path before its
      // wildcard, routes without matchers last.
      {"handle {\n respond none 200\n respond /a* a* 200\n respond /abc abc 200\n respond /a a 200\n"
       " redir /x /y\n vars /pq n 2\n vars n 1\n vars /p n 3\n}",
       "{n=1 n=3 n=2 static_response abc a a* none}"},
      {"handle {\n respond /b b 200\n respond /a a 200\n log_level /a error\n log_level /b warn\n}",
       R"({log_level="warn" log_level="error"+a b})"},
      // A route with other matchers has no place among the paths: it keeps
      // its written place where the paths' order allows.
      {"handle {\n @m method GET\n respond /a a 200\n respond @m m 200\n respond /abc abc 200\n respond none 200\n"
       " respond /a* a* 200\n}",
       "{m abc a a* none}"},
      // handle blocks of one block form one group; each block's subroute
      // takes a group number for rewrite.
      {"handle {\n handle {\n  respond c 200\n }\n handle /b {\n  respond b 200\n  respond /b/long l 200\n }\n}",
       "{{l b}[group2] {c}[group2]}"},
      // The order option replaces the default order.
      {"handle {\n redir /x /y\n respond r 200\n}", "{static_response r}"},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.body), c.want) << c.body;

  std::vector<std::string> custom = {BuiltinDirectiveOrder().begin(), BuiltinDirectiveOrder().end()};
  std::erase(custom, "respond");
  custom.insert(custom.begin(), "respond");
  EXPECT_EQ(order("handle {\n redir /x /y\n respond r 200\n}", Options{{"order", custom}}), "{r static_response}");
  EXPECT_EQ(order("handle {\n bind 127.0.0.1\n}", Options{{"order", custom}}),
            "error: parsing fernifile tokens for 'handle': directive 'bind' is not an ordered HTTP handler, so it "
            "cannot be used here - try placing within a route block or using the order global option");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
