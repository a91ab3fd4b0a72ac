/*
 * Runs option text through the lexer and the registered parser, then compares the resulting JSON
 * or the error message. EchoHandler stands in as the handler module: it takes one argument and a
 * "loud" setting, which shows that both reach the module's own parser. Its Handle does nothing, as
 * no event is emitted here.
 */
#include "modules/fernievents/events_option.h"

#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/global_options.h"
#include "ferniconfig/voviridod/lexer.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "modules/fernievents/handler.h"

namespace ferni::fernievents {
namespace {

namespace vov = ferniconfig::voviridod;

// A handler with an argument and an optional block setting.
class EchoHandler final : public Module, public Handler, public vov::Unmarshaler {
 public:
  std::string text;
  bool loud = false;

  ModuleInfo FerniModule() const override { return MakeModuleInfo<EchoHandler>("events.handlers.evtest_echo"); }
  lib::Error Handle(const Context&, Event) override { return {}; }
  lib::Error UnmarshalVoviridod(vov::Dispenser& d) override {
    // Steps onto the handler's name; the optional argument follows on the same line.
    d.Next();
    if (d.NextArg()) text = d.Val();
    while (d.NextBlock(0)) {
      if (d.Val() != "loud") return d.Errf("unknown setting %s", d.Val());
      loud = true;
    }
    return {};
  }
};
FERNI_JSON_FIELDS(EchoHandler, (text, "text", omitempty), (loud, "loud", omitempty));
FERNI_REGISTER_MODULE(EchoHandler);

lib::Result<std::any> parse(std::string_view text) {
  lib::Result<std::vector<vov::Token>> tokens = vov::Tokenize(text, "Voviridod");
  EXPECT_TRUE(tokens);
  vov::Dispenser d = vov::NewDispenser(*tokens);
  // Looked up in the registry rather than called directly, so the registration under "events" is
  // tested as well.
  const ferniconfig::httpfernifile::UnmarshalGlobalFunc* parser = ferniconfig::httpfernifile::GetGlobalOption("events");
  EXPECT_NE(parser, nullptr);
  return (*parser)(d, std::any());
}

TEST(EventsOption, BuildsTheEventsApp) {
  lib::Result<std::any> v = parse(R"(events {
  on cert_obtained evtest_echo hello
  on * evtest_echo {
    loud
  }
})");
  ASSERT_TRUE(v) << v.error().message();
  const auto& app = std::any_cast<const ferniconfig::httpfernifile::App&>(*v);
  EXPECT_EQ(app.Name, "events");
  // "*" gives "events":[""], which omitempty keeps because the list has one element. Settings left
  // at their defaults, such as "loud" in the first handler, are dropped.
  EXPECT_EQ(app.Value.text(),
            R"({"subscriptions":[{"events":["cert_obtained"],"handlers":[{"handler":"evtest_echo","text":"hello"}]},)"
            R"({"events":[""],"handlers":[{"handler":"evtest_echo","loud":true}]}]})");

  lib::Result<std::any> empty = parse("events");
  ASSERT_TRUE(empty);
  // Without a block there are no subscriptions, and omitempty drops the empty list, which leaves
  // {}.
  EXPECT_EQ(std::any_cast<const ferniconfig::httpfernifile::App&>(*empty).Value.text(), "{}");
}

TEST(EventsOption, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"events {\n on cert_obtained\n}", "wrong argument count or unexpected line ending after 'on', at Voviridod:2"},
      {"events {\n subscribe x evtest_echo\n}", "wrong argument count or unexpected line ending after 'subscribe', at Voviridod:2"},
      {"events {\n on x evtest_nope\n}",
       "getting module named 'events.handlers.evtest_nope': module not registered: events.handlers.evtest_nope, at "
       "Voviridod:2"},
      {"events {\n on x evtest_echo {\n  quiet\n }\n}", "unknown setting quiet, at Voviridod:3"},
  };
  for (const Case& c : cases) {
    lib::Result<std::any> v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.error) << c.text;
  }
}

TEST(EventsOptionDeathTest, RegisteredOnce) {
  // The option is already registered by the time tests run, so this second registration must end
  // the process; EXPECT_DEATH runs it in a child process.
  EXPECT_DEATH(ferniconfig::httpfernifile::RegisterGlobalOption("events", parseApp),
               "global option events already registered");
}

}  // namespace
}  // namespace ferni::fernievents
