// The template functions and the context templates see: pure helpers by
// table, and the file, include and placeholder functions by running small
// templates over a temporary site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/http/request.h"
#include "lib/time/layouts.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/templates/functions.h"
#include "modules/fernihttp/templates/template_context.h"
#include "modules/fernihttp/templates/templates.h"
#include "modules/fernihttp/templates/virtual_request.h"

namespace ferni::fernihttp::templates {
namespace {

namespace tmpl = lib::tmpl;
using ::testing::HasSubstr;

// A quoted ">" does not end a tag, so the first row loses the whole tag and keeps "ad". A ">" with
// no tag open is ordinary text, while a "<" that is never closed swallows the rest of the input.
TEST(StripHTML, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a<b title=\"x>y\">d", "ad"},
      {"1 > 0", "1 > 0"},
      {"keep <b>bold</b> text", "keep bold text"},
      {"x <unclosed tag and more", "x "},
      {"<a href='>'>link</a>", "link"},
      {"quotes \"stay\" outside tags", "quotes \"stay\" outside tags"},
      {"<p><i>nested</i></p>", "nested"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripHTML(in), want) << in;
}

// The slash is escaped because the result must stay one path segment. Escaping works on bytes, so
// "é" in UTF-8 gives two escapes, and "%" is itself escaped, which means that escaping a text
// twice changes it twice.
TEST(PathEscape, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc-_.~$&+:=@XYZ09", "abc-_.~$&+:=@XYZ09"},
      {"a b/c;d,e?f", "a%20b%2Fc%3Bd%2Ce%3Ff"},
      {"é", "%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathEscape(in), want) << in;
}

// Values below ten of a unit above bytes keep one decimal: 1500 is 1.5 kB, but 15400 is cut to 15
// kB. The unit is settled before rounding, so 9990 becomes 10 kB and 999999 becomes 1000 kB, not
// 1.0 MB.
TEST(Humanize, Sizes) {
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {9, "9 B"},           {10, "10 B"},         {999, "999 B"},
      {1000, "1.0 kB"},    {1500, "1.5 kB"},     {9990, "10 kB"},      {15400, "15 kB"},
      {999999, "1000 kB"}, {2500000, "2.5 MB"},  {1000000000000, "1.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanizeBytes(n), want) << n;
}

// Both the clock and the data are fixed, so the relative times cannot drift while the test runs. A
// layout follows the first colon of the format type, and later colons belong to the layout.
TEST(Humanize, FormatTypes) {
  const lib::Time now = lib::Time::FromUnix(1700000000);
  struct Case {
    // The data must own its text: the rows with formatted times build temporary strings, and a
    // view of those would dangle once the table is initialised.
    std::string_view type;
    std::string data;  // formatted times are made here
    std::string_view want, err;
  };
  const Case cases[] = {
      {"size", "1500", "1.5 kB", ""},
      {"size", "-1", "", "humanize: size cannot be parsed: "},
      {"size", "x", "", "humanize: size cannot be parsed: "},
      {"time", now.Add(lib::Duration(-3 * 60 * 1'000'000'000LL)).Format(lib::kRFC1123Z), "3 minutes ago", ""},
      // The layout keeps its own colons.
      {"time:2006-01-02 15:04:05", now.Add(lib::Duration(2 * 86400 * 1'000'000'000LL)).UTC().Format("2006-01-02 15:04:05"),
       "2 days from now", ""},
      {"time", "yesterday", "", "humanize: time cannot be parsed: "},
      {"bytes", "1", "", "no know function was given"},
  };
  // An empty err marks a row that must succeed. Otherwise err is only a part of the message, so
  // the parser's own wording after the prefix may change freely.
  for (const Case& c : cases) {
    lib::Result<std::string> got = humanize(c.type, c.data, now);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.type << " " << c.data << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.type << " " << c.data;
      EXPECT_THAT(got.error().message(), HasSubstr(c.err));
    }
  }
}

// The first number of a row is the age in nanoseconds, and a negative one lies in the future.
// Below a year the rows round down: 90 seconds is 1 minute and 20 days are 2 weeks. Years differ,
// as 600 days already count as 2 years.
TEST(Humanize, RelativeTime) {
  const lib::Time now = lib::Time::FromUnix(1700000000);
  constexpr int64_t s = 1'000'000'000;
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "now"},
      {s / 2, "now"},
      {s, "1 second ago"},
      {59 * s, "59 seconds ago"},
      {90 * s, "1 minute ago"},
      {3 * 3600 * s, "3 hours ago"},
      {36 * 3600 * s, "1 day ago"},
      {10 * 86400 * s, "1 week ago"},
      {20 * 86400 * s, "2 weeks ago"},
      {45 * 86400 * s, "1 month ago"},
      {100 * 86400 * s, "3 months ago"},
      {400 * 86400 * s, "1 year ago"},
      {600 * 86400 * s, "2 years ago"},
      {3600LL * 86400 * s, "10 years ago"},
      {20000LL * 86400 * s, "a long while ago"},
      {-5 * s, "5 seconds from now"},
  };
  // Subtracting the age from the fixed clock gives the moment to describe. The largest age, 20000
  // days, is about 1.7e18 nanoseconds, which still fits in int64_t, and it reaches back before
  // 1970.
  for (const auto& [ago, want] : cases) {
    EXPECT_EQ(relativeTime(now.Add(lib::Duration(-ago)), now), want) << ago;
  }
}

// The header carries the depth reached so far and the result is one more, with an empty value
// counting as 0. So "2" gives 3, the deepest level allowed, and "3" is refused.
TEST(IncludeDepth, Header) {
  struct Case {
    std::string_view value;
    int want;  // 0: error
    std::string_view err;
  };
  const Case cases[] = {
      {"", 1, ""},
      {"0", 1, ""},
      {"2", 3, ""},
      {"3", 0, "virtual request cycle"},
      {"99999999999999999999", 0, "parsing Ferni-Templates-Include: "},
      {"abc", 0, "parsing Ferni-Templates-Include: "},
      // A negative depth would never reach the limit.
      {"-1", 0, "parsing Ferni-Templates-Include: "},
      {"-1000000", 0, "parsing Ferni-Templates-Include: "},
  };
  for (const Case& c : cases) {
    lib::Result<int> got = nextIncludeDepth(c.value);
    // Zero can stand for an error in the table because a successful depth is at least 1.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_THAT(got.error().message(), HasSubstr(c.err)) << c.value;
    }
  }
}

// A temporary site and a request over it.
class TemplateSite : public ::testing::Test {
 protected:
  // The process id and the test name make the directory unique, so tests run in parallel processes
  // do not write over each other's files. The request gets a host with a port, a quoted cookie
  // value and two cookie names that differ only in case, which the tests below rely on.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ferni-tpl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "sub");
    r_.method = "GET";
    r_.url.path = "/index.html";
    r_.host = "example.com:8080";
    r_.remote_addr = "192.0.2.7:5555";
    r_.header.Add("Cookie", "a=1; sess=\"xyz\"; A=upper");
  }
  // GoogleTest calls this after a failed assertion too, so the directory does not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // template can read it at once. The parent directory must exist already; SetUp creates only
  // "sub".
  void write(const std::string& name, std::string_view text) {
    std::ofstream(dir_ / name) << text;
  }

  // The context gets the addresses of the fixture's request and response header. A test can
  // therefore change r_ between runs, and finds in resp_ what a template did to the header.
  std::shared_ptr<TemplateContext> context(bool with_root = true, const TemplateSettings* config = nullptr) {
    return TemplateContext::New({with_root ? NewTemplateFS(dir_.string()) : nullptr, &r_, &resp_, config});
  }

  // The output of text run as a page template, or "error: ..." .
  std::string run(std::string text, bool with_root = true, const TemplateSettings* config = nullptr) {
    // The same string serves as template source and as output, which is why text is taken by
    // value. Each run gets a new context, but resp_ carries over from one run to the next within a
    // test. On failure the output written so far is dropped and only the message is returned.
    std::shared_ptr<TemplateContext> ctx = context(with_root, config);
    lib::Error err = ctx->executeTemplateInBuffer("/index.html", text);
    if (err) return "error: " + err.message();
    return text;
  }

  std::filesystem::path dir_;
  lib::http::Request r_;
  lib::http::Header resp_;
};

TEST_F(TemplateSite, FileFunctions) {
  // Prints the argument list and then its first element, so an include with "x" and 2 gives "[x
  // 2]|x".
  write("header.html", "<h1>{{.Args}}|{{index .Args 0}}</h1>");
  // The content would not pass as a template. Getting it back unchanged shows that readFile does
  // not execute what it reads.
  write("raw.txt", "{{not executed}}");
  write("defs.html", "{{define \"greet\"}}hi {{.}}{{end}}");
  write("sub/one.txt", "1");
  write("sub/two.txt", "2");
  struct Case {
    std::string_view tpl, want;
  };
  const Case cases[] = {
      {"{{include \"header.html\" \"x\" 2}}", "<h1>[x 2]|x</h1>"},
      // Args belong to the included file only.
      {"{{include \"/header.html\" \"x\"}}{{.Args}}", "<h1>[x]|x</h1>[]"},
      {"{{readFile \"raw.txt\"}}", "{{not executed}}"},
      {"{{import \"defs.html\"}}{{template \"greet\" \"bob\"}}", "hi bob"},
      // Names are rooted: ".." cannot leave the site.
      {"{{readFile \"../../../sub/one.txt\"}}", "1"},
      {"{{len (listFiles \"sub\")}}", "2"},
      {"{{(fileStat \"sub/one.txt\").Size}} {{(fileStat \"sub\").IsDir}}", "1 true"},
      {"{{fileExists \"sub/one.txt\"}} {{fileExists \"sub\"}} {{fileExists \"nope\"}}", "true true false"},
  };
  // The row with "../../../sub/one.txt" finds the file because the climbing parts stop at the site
  // root, leaving "/sub/one.txt".
  for (const Case& c : cases) EXPECT_EQ(run(std::string(c.tpl)), c.want) << c.tpl;

  // An included file has a template set of its own: no definitions cross
  // in either direction. An imported one adds its definitions to the page.
  write("uses.html", "{{template \"mine\"}}");
  // The text "ok" lies outside the definition. An include would print it, but the import below
  // yields just "t", so importing adds definitions without printing the file.
  write("defines.html", "{{define \"theirs\"}}t{{end}}ok");
  EXPECT_THAT(run("{{define \"mine\"}}m{{end}}{{include \"uses.html\"}}"),
              HasSubstr("template \"mine\" not defined"));
  EXPECT_THAT(run("{{include \"defines.html\"}}{{template \"theirs\"}}"),
              HasSubstr("template \"theirs\" not defined"));
  EXPECT_EQ(run("{{import \"defines.html\"}}{{template \"theirs\"}}"), "t");

  EXPECT_THAT(run("{{listFiles \"sub/one.txt/.\"}}"), HasSubstr("sub/one.txt/. is not a directory"));
  EXPECT_THAT(run("{{readFile \"missing\"}}"), HasSubstr("no such file"));
}

// YAML stands between "---" lines and TOML between "+++" lines. The line break after the closing
// TOML fence stays in the body, hence "3 \nbody". A key that is absent prints as nothing, and a
// file without front matter gives a false Meta and its whole text as Body.
TEST_F(TemplateSite, MarkdownWithFrontMatter) {
  write("post.md", "---\ntitle: Hello & bye\ntags: [a, b]\n---\n# Top\n\n~~old~~ <kbd>raw</kbd>\n");
  write("toml.md", "+++\ntitle = \"T\"\ncount = 3\n+++\nbody");
  write("plain.md", "no front matter\n");
  // The opening fence has no closing one, which must be an error and not be taken for a body.
  write("open.md", "---\ntitle: x\n");
  struct Case {
    std::string_view tpl, want;
  };
  const Case cases[] = {
      {"{{$d := include \"post.md\" | splitFrontMatter}}{{$d.Meta.title}}|{{index $d.Meta.tags 1}}|{{$d.Meta.none}}",
       "Hello & bye|b|"},
      {"{{(readFile \"toml.md\" | splitFrontMatter).Meta.count}} {{(readFile \"toml.md\" | splitFrontMatter).Body}}",
       "3 \nbody"},
      {"{{$d := readFile \"plain.md\" | splitFrontMatter}}{{if $d.Meta}}meta{{else}}none{{end}}:{{$d.Body}}",
       "none:no front matter\n"},
      {"{{markdown (readFile \"post.md\" | splitFrontMatter).Body}}",
       "<h1 id=\"top\">Top</h1>\n<p><del>old</del> <kbd>raw</kbd></p>\n"},
      {"{{markdown 42}}", "<p>42</p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(std::string(c.tpl)), c.want) << c.tpl;
  EXPECT_THAT(run("{{readFile \"open.md\" | splitFrontMatter}}"), HasSubstr("unterminated front matter"));
}

// The second page includes itself twice, so its work would double at each level if the first error
// did not end the page. Reaching the depth limit must therefore fail the whole run.
TEST_F(TemplateSite, IncludingItselfEndsInAnError) {
  write("loop.html", "x{{include \"loop.html\"}}");
  write("twice.html", "{{include \"twice.html\"}}{{include \"twice.html\"}}");
  for (std::string_view page : {"loop.html", "twice.html"}) {
    EXPECT_THAT(run("{{include \"" + std::string(page) + "\"}}"), HasSubstr("exceeded maximum template depth"))
        << page;
  }
}

// Even fileExists must fail here: answering false would hide that no root is configured.
TEST_F(TemplateSite, NoRoot) {
  for (std::string_view fn : {"include", "readFile", "import", "listFiles", "fileStat", "fileExists"}) {
    EXPECT_THAT(run("{{" + std::string(fn) + " \"a\"}}", /*with_root=*/false),
                HasSubstr("root file system not specified"))
        << fn;
  }
}

// Cookie names are matched with their case, header names without it. A cookie that is absent
// prints as nothing.
TEST_F(TemplateSite, ContextMembers) {
  struct Case {
    std::string_view tpl, want;
  };
  const Case cases[] = {
      {"{{.Req.Method}} {{.Req.URL.Path}} {{.Req.Host}}", "GET /index.html example.com:8080"},
      {"{{.Host}} {{.RemoteIP}}", "example.com 192.0.2.7"},
      {"{{.Cookie \"sess\"}}|{{.Cookie \"A\"}}|{{.Cookie \"none\"}}", "xyz|upper|"},
      {"{{.RespHeader.Set \"x-one\" \"1\"}}{{.RespHeader.Add \"X-One\" \"2\"}}{{.RespHeader.Get \"X-ONE\"}}", "1"},
      {"{{if .Req.TLS}}tls{{else}}plain{{end}}", "plain"},
      {"{{.Req.Header.Get \"cookie\"}}", "a=1; sess=\"xyz\"; A=upper"},
      {"{{stripHTML \"<b>x</b>\"}} {{pathEscape \"a b\"}} {{env \"FERNI_TPL_TEST_ENV\"}}", "x a%20b set"},
  };
  ::setenv("FERNI_TPL_TEST_ENV", "set", 1);
  // The environment variable has to be set before this loop, as the last row reads it. The row
  // that sets and adds X-One leaves both values in resp_ for the checks below.
  for (const Case& c : cases) EXPECT_EQ(run(std::string(c.tpl)), c.want) << c.tpl;
  // Get printed only the first value, so the count is what shows that Add appended to the
  // fixture's own header.
  EXPECT_EQ(resp_.Values("X-One").size(), 2u);
  EXPECT_EQ(run("{{.RespHeader.Del \"x-one\"}}"), "");
  EXPECT_FALSE(resp_.Has("X-One"));
}

// A missing port is fine and the host is returned as it is, but an unclosed bracket is an error.
// With a port, the brackets of an IPv6 address go too: "[::1]:443" gives "::1".
TEST_F(TemplateSite, HostThatDoesNotSplit) {
  r_.host = "[::1";
  EXPECT_THAT(run("{{.Host}}"), HasSubstr("error: "));
  r_.host = "[::1]:443";
  EXPECT_EQ(run("{{.Host}}"), "::1");
  r_.host = "plain";
  EXPECT_EQ(run("{{.Host}}"), "plain");
}

// The status has to survive the template engine's own error handling, so that the caller can
// answer with 418 and not with a general failure.
TEST_F(TemplateSite, HTTPErrorKeepsItsStatus) {
  resp_.Set("Content-Type", "text/html");
  resp_.Set("Etag", "\"x\"");
  resp_.Set("X-Keep", "1");
  const std::string out = run("before{{httpError 404}}after");
  EXPECT_THAT(out, HasSubstr("error: "));
  // The helper run() flattens an error to text, so the template is executed directly here to keep
  // the error object.
  std::shared_ptr<TemplateContext> ctx = context();
  std::string text = "{{httpError 418}}";
  lib::Error err = ctx->executeTemplateInBuffer("/x", text);
  // The handler error is looked up from the error that execution returned. It is null when there
  // is none, so the assertion must come before the status is read.
  const HandlerError* he = AsHandlerError(err);
  ASSERT_NE(he, nullptr) << err.message();
  EXPECT_EQ(he->status_code, 418);
  // Headers that describe the abandoned page must go, while unrelated ones such as X-Keep stay.
  EXPECT_FALSE(resp_.Has("Content-Type"));
  EXPECT_FALSE(resp_.Has("Etag"));
  EXPECT_TRUE(resp_.Has("X-Keep"));
}

TEST_F(TemplateSite, Placeholders) {
  // The file really exists and is readable, so the empty output below comes from the placeholder
  // being withheld and not from a missing file.
  write("secret.txt", "s3cret");
  // The handle stays in scope for all the runs below, because the placeholders are resolved
  // through the request's state.
  RequestStateHandle st(r_);
  st->request = &r_;
  st->replacer().Set("custom.value", PlaceholderValue(std::string("v1")));
  EXPECT_EQ(run("{{placeholder \"custom.value\"}}|{{ph \"custom.value\"}}|{{ph \"unknown.name\"}}"), "v1|v1|");
  // The file family stays out of page templates.
  EXPECT_EQ(run("{{ph \"file." + (dir_ / "secret.txt").string() + "\"}}"), "");
  EXPECT_EQ(run("{{ph \"http.request.method\"}}"), "GET");
}

// With other delimiters "{{x}}" is plain text. Under the default ones it would call a function
// that does not exist.
TEST_F(TemplateSite, Delimiters) {
  TemplateSettings config;
  config.delimiters = {"[[", "]]"};
  EXPECT_EQ(run("{{x}} [[.Req.Method]]", true, &config), "{{x}} GET");
}

// The extension "testext" is registered by the directive's tests.
TEST_F(TemplateSite, FunctionSetOrder) {
  // Later function sets replace earlier entries of the same name: the library comes first, then
  // the extension, then the server. So "upper" must come from the extension, while "include" must
  // read this file.
  write("part.html", "system include");
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  lib::Result<std::shared_ptr<Module>> m = ctx.LoadModuleByID("http.handlers.templates", R"({"match":{"testext":{}}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The pointer refers to the module that m holds, so m has to live until the last run is over.
  const auto* config = dynamic_cast<const Templates*>(m->get());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(run("{{include \"part.html\"}}|{{upper \"a\"}}|{{maybe \"shout\" \"hey\"}}|{{maybe \"absent\" 1}}", true,
                &config->settings()),
            "system include|extension upper|hey!|");
  cancel();
}

// Missing settings get defaults, and file_root keeps its placeholder unexpanded after loading,
// since it depends on the request.
TEST(TemplatesModule, ProvisionAndValidate) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  lib::Result<std::shared_ptr<Module>> m = ctx.LoadModuleByID("http.handlers.templates", "{}");
  ASSERT_TRUE(m.ok()) << m.error().message();
  const auto* t = dynamic_cast<const Templates*>(m->get());
  EXPECT_EQ(t->file_root, "{http.vars.root}");
  EXPECT_EQ(*t->mime_types, (std::vector<std::string>{"text/html", "text/plain", "text/markdown"}));

  // An explicit empty list must stay empty and not turn into the default types. Assigning m gives
  // up the first module, so t is not used from here on.
  m = ctx.LoadModuleByID("http.handlers.templates", R"({"mime_types":[]})");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(dynamic_cast<const Templates*>(m->get())->mime_types->empty());

  // A single delimiter has no closing partner, so loading must fail before any template is run.
  m = ctx.LoadModuleByID("http.handlers.templates", R"({"delimiters":["<<"]})");
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(), HasSubstr("delimiters must consist of exactly two elements: opening and closing"));
  cancel();
}

}  // namespace
}  // namespace ferni::fernihttp::templates
