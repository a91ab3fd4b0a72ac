// Golden table of the templates directive: the lines of a site block in, the
// route (or the error) out. Also registers the test extension modules that
// the function tests load.
#include <gtest/gtest.h>

#include "ferni/register.h"
#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "lib/json/record.h"
#include "modules/fernihttp/templates/templates.h"

namespace ferni::fernihttp::templates {

// An extension whose functions compete with the library's and the server's;
// its block may hold a greeting.
class TestExtension final : public Module, public CustomFunctions, public ferniconfig::voviridod::Unmarshaler {
 public:
  // Stays empty when the block gives no greeting.
  std::string greeting;
  ModuleInfo FerniModule() const override {
    return MakeModuleInfo<TestExtension>("http.handlers.templates.functions.testext");
  }
  // "include" and "upper" answer with fixed texts, so a test can tell from the output whose
  // function ran. "shout" appends "!" to its first argument and ignores the others: "hi" gives
  // "hi!", and no argument gives "!".
  lib::tmpl::FuncMap CustomTemplateFunctions() override {
    lib::tmpl::FuncMap m;
    m["include"] = [](lib::tmpl::Args) -> lib::Result<lib::tmpl::Value> { return lib::tmpl::Value("extension include"); };
    m["upper"] = [](lib::tmpl::Args) -> lib::Result<lib::tmpl::Value> { return lib::tmpl::Value("extension upper"); };
    m["shout"] = [](lib::tmpl::Args args) -> lib::Result<lib::tmpl::Value> {
      return lib::tmpl::Value(args.empty() ? std::string("!") : args[0].ToString() + "!");
    };
    return m;
  }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override {
    d.Next();
    // The greeting is optional, so a bare `testext` line parses without an error.
    if (d.NextArg()) greeting = d.Val();
    return {};
  }
};
// An empty greeting is left out of the JSON, which is why a bare testext appears as {} in the
// table below.
FERNI_JSON_FIELDS(TestExtension, (greeting, "greeting", omitempty));
// Makes the id known to the directive's module lookup. Without it the testext rows would fail the
// way the nosuch row does.
FERNI_REGISTER_MODULE(TestExtension);

// Lives in the namespace but offers no functions.
class NotFunctions final : public Module, public ferniconfig::voviridod::Unmarshaler {
 public:
  // The id has the prefix the directive puts before every extension name, so the lookup finds this
  // module and only the interface check can turn it down.
  ModuleInfo FerniModule() const override {
    return MakeModuleInfo<NotFunctions>("http.handlers.templates.functions.notfuncs");
  }
  // Accepts its tokens without complaint, so that parsing gets as far as the check for
  // CustomFunctions.
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override {
    d.Next();
    return {};
  }
};
FERNI_JSON_FIELDS(NotFunctions);
FERNI_REGISTER_MODULE(NotFunctions);

}  // namespace ferni::fernihttp::templates

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// One row: the lines of a site block and the text expected for them, which is the whole result in
// Forms but only the start of the message in Errors.
struct Case {
  std::string_view body;
  std::string_view want;
};

// The results are compared as whole strings, so a field that was not set must not show up. The
// handler's keys come out in alphabetical order with "handler" among them, not in the order the
// fields are declared: delimiters, file_root, handler, mime_types.
TEST(TemplatesDirective, Forms) {
  const Case cases[] = {
      {"templates", R"(route {"handle":[{"handler":"templates"}]})"},
      {"templates /docs/*", R"(route {"match":[{"path":["/docs/*"]}],"handle":[{"handler":"templates"}]})"},
      {"templates {\n mime text/html application/xhtml+xml\n between [[ ]]\n root /srv/tpl\n}",
       R"(route {"handle":[{"delimiters":["[[","]]"],"file_root":"/srv/tpl","handler":"templates",)"
       R"("mime_types":["text/html","application/xhtml+xml"]}]})"},
      // Unknown words are passed over.
      {"templates {\n colour red\n root /r\n}", R"(route {"handle":[{"file_root":"/r","handler":"templates"}]})"},
      {"templates {\n extensions {\n  testext hello\n }\n}",
       R"(route {"handle":[{"handler":"templates","match":{"testext":{"greeting":"hello"}}}]})"},
      // An empty extensions block does not count as naming one.
      {"templates {\n extensions {\n }\n extensions {\n  testext\n }\n}",
       R"(route {"handle":[{"handler":"templates","match":{"testext":{}}}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

TEST(TemplatesDirective, Errors) {
  const std::string_view prefix = "error: parsing fernifile tokens for 'templates': ";
  // Reported lines are one higher than the line within the text here: mime is on the second line
  // and is reported at 3, the second extensions on the fifth and at 6. The quoted word is the last
  // one consumed, hence 'c' for three delimiters but '[[' for a single one.
  const Case cases[] = {
      {"templates {\n mime\n}", "wrong argument count or unexpected line ending after 'mime', at Voviridod:3"},
      {"templates {\n between [[\n}", "wrong argument count or unexpected line ending after '[[', at Voviridod:3"},
      {"templates {\n between a b c\n}", "wrong argument count or unexpected line ending after 'c', at Voviridod:3"},
      {"templates {\n root\n}", "wrong argument count or unexpected line ending after 'root', at Voviridod:3"},
      {"templates {\n extensions now\n}",
       "wrong argument count or unexpected line ending after 'now', at Voviridod:3"},
      {"templates {\n extensions {\n  testext\n }\n extensions {\n  testext\n }\n}",
       "extensions already specified, at Voviridod:6"},
      {"templates {\n extensions {\n  nosuch\n }\n}",
       "getting module named 'http.handlers.templates.functions.nosuch': "},
      {"templates {\n extensions {\n  notfuncs\n }\n}",
       "module http.handlers.templates.functions.notfuncs (ferni::fernihttp::templates::NotFunctions) does not "
       "provide template functions"},
  };
  for (const Case& c : cases) {
    const std::string got = runSite(c.body);
    // Only the beginning is compared, because the message for nosuch goes on after its colon with
    // the cause. The actual text is printed on failure, since a bare false would not show the
    // difference.
    EXPECT_TRUE(got.starts_with(std::string(prefix) + std::string(c.want))) << c.body << "\n got: " << got;
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
