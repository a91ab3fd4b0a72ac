/*
 * Runs RenderBody over two tables: templates that must render against one fixed BodyData, and
 * templates that must fail. Error messages are compared whole, so changing their wording, line
 * count or quoted action in RenderBody means changing them here too. Neither test needs a running
 * server.
 */
#include "modules/fernihttp/respond/body_template.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp::respond {
namespace {

TEST(RenderBody, FillsInTheServersValues) {
  const BodyData data{2, 8002, "localhost:8002"};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain { text }", "plain { text }"},
      {"server {{.N}} on port {{.Port}} at {{.Address}}", "server 2 on port 8002 at localhost:8002"},
      {"{{ .Port }}", "8002"},
      {"a  {{- .N -}}\n b", "a2b"},
      {"x{{/* a }} comment */}}y", "xy"},
      {"x {{- /* c */ -}} y", "xy"},
      {"line\n{{.N}}\n", "line\n2\n"},
  };
  for (const Case& c : cases) {
    lib::Result<std::string> got = RenderBody(c.text, data);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(RenderBody, RefusesWhatItCannotRender) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"a\n{{.Port", "template: body:2: unclosed action"},
      {"{{/* never closed }}", "template: body:1: unclosed comment"},
      {"{{.Host}}", "template: body:1: executing \"body\" at <.Host>: can't evaluate field Host"},
      {"a {{-3}}",  // a dash without a space after it is no trim marker
       "template: body:1: unsupported action \"-3\" (a body can use {{.N}}, {{.Port}} and {{.Address}})"},
      {"{{if .N}}x{{end}}",
       "template: body:1: unsupported action \"if .N\" (a body can use {{.N}}, {{.Port}} and {{.Address}})"},
  };
  for (const Case& c : cases) {
    lib::Result<std::string> got = RenderBody(c.text, BodyData{});
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.err) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::respond
