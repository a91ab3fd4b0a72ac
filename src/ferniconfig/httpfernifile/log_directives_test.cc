/*
 * Runs the log directives through their registered parsers and compares the results with tables of
 * texts. Small writer, encoder, core and misfit modules are registered at static initialization,
 * so the log blocks under test can name them. tokens turns a text into a dispenser, and render
 * flattens a custom_log value to one line, so a table row holds plain strings for values and
 * errors alike. Parsing state is built afresh for each row, while the module registry and the
 * warning logger are shared by the whole program, which is why the handler tests set them up
 * first.
 */
#include "ferniconfig/httpfernifile/log_directives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/logging.h"
#include "ferni/modules.h"
#include "ferniconfig/httpfernifile/global_options.h"
#include "ferniconfig/voviridod/lexer.h"
#include "ferniconfig/voviridod/log.h"
#include "lib/json/encode.h"
#include "lib/log/forwarding_encoder.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using ::testing::ElementsAre;

// Modules the log block may name, beside the built-in writers.
class TestWriter final : public Module, public WriterOpener, public voviridod::Unmarshaler {
 public:
  // Filled by UnmarshalVoviridod and the only JSON field, so a wanted string shows whether the
  // writer module read its own argument.
  std::string path;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestWriter>("ferni.logging.writers.testwriter"); }
  // The tests only parse and marshal configuration, so opening isn't needed and always gives an
  // error.
  Result<WriteCloserPtr> OpenWriter() override { return Error("not for opening"); }
  std::string String() const override { return path; }
  std::string WriterKey() const override { return path; }
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    // Moves onto the module's name, the first token; the path is the argument after it. Without
    // that argument the directive fails with ArgErr.
    d.Next();
    if (!d.NextArg()) return d.ArgErr();
    path = d.Val();
    return {};
  }
};
// An empty path is left out of the JSON. A set one stands beside the name key, as in
// {"output":"testwriter","path":"/var/log/a.log"}.
FERNI_JSON_FIELDS(TestWriter, (path, "path", omitempty));
FERNI_REGISTER_MODULE(TestWriter);

class TestEncoder final : public Module, public lib::log::ForwardingEncoder, public voviridod::Unmarshaler {
 public:
  // Wraps a JSON encoder so that the class satisfies the Encoder interface readModule checks for,
  // without encoding anything itself.
  TestEncoder() : ForwardingEncoder(lib::log::NewJSONEncoder({})) {}
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestEncoder>("ferni.logging.encoders.testenc"); }
  // The clone is one of the wrapped encoder, so it is a plain JSON encoder and not a TestEncoder.
  std::unique_ptr<lib::log::Encoder> Clone() const override { return wrapped_->Clone(); }
  Error EncodeEntry(const lib::log::Entry& e, std::span<const lib::log::Field> f, std::string& out) const override {
    return wrapped_->EncodeEntry(e, f, out);
  }
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    d.Next();
    return {};
  }
};
// No fields are listed, so in the log's JSON the encoder shows only its name key,
// {"format":"testenc"}.
FERNI_JSON_FIELDS(TestEncoder);
FERNI_REGISTER_MODULE(TestEncoder);

class TestCore final : public Module, public lib::log::Core, public voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestCore>("ferni.logging.cores.testcore"); }
  // This core accepts nothing: Enabled is false for each level and Check leaves the entry alone.
  // The tests need only its type, for the interface check, and its name in the JSON.
  bool Enabled(lib::log::Level) const override { return false; }
  lib::log::CorePtr With(std::span<const lib::log::Field>) const override { return nullptr; }
  void Check(const lib::log::Entry&, lib::log::CheckedEntry&) const override {}
  Error Write(const lib::log::Entry&, std::span<const lib::log::Field>) const override { return {}; }
  Error Sync() const override { return {}; }
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    d.Next();
    return {};
  }
};
FERNI_JSON_FIELDS(TestCore);
FERNI_REGISTER_MODULE(TestCore);

// A module of every namespace above that is none of the three.
template <int N>
class Misfit final : public Module, public voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override {
    // N picks the namespace and must be 0, 1 or 2. Misfit<1> registers as
    // "ferni.logging.encoders.misfit", so "format misfit" finds it and gets as far as the
    // interface check. Each instantiation has its own type name, which the wanted errors spell
    // out.
    static constexpr const char* kIDs[] = {"ferni.logging.writers.misfit", "ferni.logging.encoders.misfit",
                                           "ferni.logging.cores.misfit"};
    return MakeModuleInfo<Misfit>(kIDs[N]);
  }
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    // Parsing succeeds, so the wanted failure can come only from the interface check.
    d.Next();
    return {};
  }
};
FERNI_JSON_FIELDS(Misfit<0>);
FERNI_JSON_FIELDS(Misfit<1>);
FERNI_JSON_FIELDS(Misfit<2>);
FERNI_REGISTER_MODULE(Misfit<0>);
FERNI_REGISTER_MODULE(Misfit<1>);
FERNI_REGISTER_MODULE(Misfit<2>);

// The vars handler lives in a module package above this test's; this
// stand-in keeps its JSON form (the object of variables) when it is absent.
class StandInVars final : public Module, public fernihttp::MiddlewareHandler {
 public:
  // Holds the variables' object as text; "{}" keeps a default-made module valid JSON.
  std::string raw = "{}";
  Error UnmarshalJSON(std::string_view text) {
    raw = text;
    return {};
  }
  void MarshalJSON(std::string& out) const { out += raw; }
  ModuleInfo FerniModule() const override { return MakeModuleInfo<StandInVars>("http.handlers.vars"); }
  lib::async::Task<Error> ServeHTTP(lib::http::ResponseWriter&, lib::http::Request&, fernihttp::Handler&) override {
    // Ends the request without calling the next handler; the tests marshal routes and serve no
    // requests.
    co_return Error();
  }
};

void ensureVarsModule() {
  // Registers only when the id is free, so calling this from several tests, or with the real
  // module linked in, adds no second registration.
  if (!GetModule("http.handlers.vars")) RegisterModule(StandInVars());
}

voviridod::Dispenser tokens(std::string_view text) {
  Result<std::vector<voviridod::Token>> t = voviridod::Tokenize(text, "Testfile");
  // The function returns a dispenser and not a Result, so a text that can't be tokenized is thrown
  // and fails the test. "Testfile" is the file name in the positions of the wanted errors.
  if (!t) throw std::runtime_error(t.error().message());
  return voviridod::Dispenser(std::move(*t));
}

std::string render(const ConfigValue& v) {
  // A value of another class comes out as its class name, so it shows up in the comparison. Past
  // this line the cast needs a namedCustomLog and throws otherwise.
  if (v.Class != "custom_log") return "class " + v.Class;
  const auto& log = std::any_cast<const namedCustomLog&>(v.Value);
  std::string out = "name=" + log.name;
  // Parts that aren't set are left out, so a bare site log reads "name= log=none", where none
  // means a null log pointer.
  if (!log.hostnames.empty()) out += " hostnames=" + *lib::json::Marshal(log.hostnames);
  if (log.noHostname) out += " no_hostname";
  return out + " log=" + (log.log ? *lib::json::Marshal(*log.log) : std::string("none"));
}

// Site log directives parsed one after the other, as the site blocks of one
// adaptation are: each gives its value, the first failure its error.
TEST(LogDirective, SiteForm) {
  // want holds one string for each directive up to the first failure, whose message is then the
  // last entry.
  struct Case {
    std::vector<std::string_view> directives;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"log"}, {"name= log=none"}},
      {{"log {\n\toutput stdout\n}"},
       {R"(name=log0 log={"writer":{"output":"stdout"},"include":["http.log.access.log0"]})"}},
      // unnamed configured logs are numbered across blocks; a named one takes no number
      {{"log {\n\tlevel DEBUG\n}", "log mylog {\n\toutput discard\n}", "log {\n\toutput stderr\n}"},
       {R"(name=log0 log={"level":"DEBUG","include":["http.log.access.log0"]})",
        R"(name=mylog log={"writer":{"output":"discard"},"include":["http.log.access.mylog"]})",
        R"(name=log1 log={"writer":{"output":"stderr"},"include":["http.log.access.log1"]})"}},
      {{"log mylog"}, {"name=mylog log=none"}},
      {{"log {\n\thostnames a.example b.example\n}"}, {R"(name= hostnames=["a.example","b.example"] log=none)"}},
      {{"log {\n\thostnames a.example\n\thostnames b.example\n\tno_hostname\n}"},
       {R"(name= hostnames=["a.example","b.example"] no_hostname log=none)"}},
      {{"log {\n\tsampling {\n\t\tinterval 10s\n\t\tfirst 100\n\t\tthereafter 50\n\t}\n}"},
       {R"(name=log0 log={"sampling":{"interval":10000000000,"first":100,"thereafter":50},)"
        R"("include":["http.log.access.log0"]})"}},
      {{"log {\n\tsampling ignored {\n\t}\n}"}, {R"(name=log0 log={"sampling":{},"include":["http.log.access.log0"]})"}},
      {{"log {\n\toutput testwriter /var/log/a.log\n\tformat testenc\n\tcore testcore\n}"},
       {R"(name=log0 log={"writer":{"output":"testwriter","path":"/var/log/a.log"},"encoder":{"format":"testenc"},)"
        R"("core":{"module":"testcore"},"include":["http.log.access.log0"]})"}},

      {{"log a b"}, {"wrong argument count or unexpected line ending after 'b', at Testfile:1"}},
      {{"log {\n\toutput stdout\n\toutput stderr\n}"},
       {"'output' subdirective specified more than once in the same log block, at Testfile:3"}},
      {{"log {\n\tno_hostname\n\tno_hostname\n}"},
       {"'no_hostname' subdirective specified more than once in the same log block, at Testfile:3"}},
      {{"log {\n\tinclude http.log\n}"}, {"include is not allowed in the log directive, at Testfile:2"}},
      {{"log {\n\texclude http.log\n}"}, {"exclude is not allowed in the log directive, at Testfile:2"}},
      {{"log {\n\thostnames\n}"}, {"wrong argument count or unexpected line ending after 'hostnames', at Testfile:2"}},
      {{"log {\n\tno_hostname yes\n}"}, {"wrong argument count or unexpected line ending after 'yes', at Testfile:2"}},
      {{"log {\n\tlevel\n}"}, {"wrong argument count or unexpected line ending after 'level', at Testfile:2"}},
      {{"log {\n\tlevel info debug\n}"},
       {"wrong argument count or unexpected line ending after 'debug', at Testfile:2"}},
      {{"log {\n\toutput\n}"}, {"wrong argument count or unexpected line ending after 'output', at Testfile:2"}},
      {{"log {\n\tformat\n}"}, {"wrong argument count or unexpected line ending after 'format', at Testfile:2"}},
      {{"log {\n\tbogus\n}"}, {"unrecognized subdirective: bogus, at Testfile:2"}},
      {{"log {\n\tsampling {\n\t\tfirst 1\n\t\tfirst 2\n\t}\n}"},
       {"'first' specified more than once in the same sampling block, at Testfile:4"}},
      {{"log {\n\tsampling {\n\t\tinterval soon\n\t}\n}"},
       {"failed to parse interval: time: invalid duration \"soon\", at Testfile:3"}},
      {{"log {\n\tsampling {\n\t\tthereafter many\n\t}\n}"},
       {"failed to parse thereafter: strconv.ParseInt: parsing \"many\": invalid syntax, at Testfile:3"}},
      {{"log {\n\tsampling {\n\t\tfirst\n\t}\n}"},
       {"wrong argument count or unexpected line ending after 'first', at Testfile:3"}},
      {{"log {\n\tsampling {\n\t\tburst 3\n\t}\n}"}, {"unrecognized subdirective: burst, at Testfile:3"}},
      {{"log {\n\toutput nowhere\n}"},
       {"getting module named 'ferni.logging.writers.nowhere': module not registered: "
        "ferni.logging.writers.nowhere, at Testfile:2"}},
      {{"log {\n\toutput misfit\n}"},
       {"module ferni.logging.writers.misfit (" + lib::DemangledTypeName(typeid(Misfit<0>)) +
        ") is not a WriterOpener, at Testfile:2"}},
      {{"log {\n\tformat misfit\n}"},
       {"module ferni.logging.encoders.misfit (" + lib::DemangledTypeName(typeid(Misfit<1>)) +
        ") is not a ferni::lib::log::Encoder, at Testfile:2"}},
      {{"log {\n\tcore misfit\n}"},
       {"module ferni.logging.cores.misfit (" + lib::DemangledTypeName(typeid(Misfit<2>)) +
        ") is not a ferni::lib::log::Core, at Testfile:2"}},
  };
  // The parser is looked up by name, so the test covers the registration as well.
  const UnmarshalFunc* directive = GetDirective("log");
  ASSERT_NE(directive, nullptr);
  for (const Case& c : cases) {
    // One state for all directives of a case carries the log counter from block to block; a fresh
    // one for each case makes the numbering start again at log0.
    StateMap state;
    std::vector<Warning> warnings;
    std::vector<std::string> got;
    for (std::string_view text : c.directives) {
      Helper h(tokens(text), &warnings, nullptr, &state);
      Result<std::vector<ConfigValue>> values = (*directive)(h);
      if (!values) {
        got.push_back(values.error().message());
        break;
      }
      for (const ConfigValue& v : *values) got.push_back(render(v));
    }
    EXPECT_EQ(got, c.want) << c.directives.front();
    EXPECT_TRUE(warnings.empty()) << c.directives.front();
  }
}

// The global log option, line after line as the global options block holds
// them: each line's values follow the earlier ones.
TEST(LogDirective, GlobalForm) {
  struct Case {
    std::vector<std::string_view> options;
    std::vector<std::string> want;
  };
  // Include lines add up: "http.log.access a" and then "b" give three names. Unlike in the site
  // form, no include list is derived from the log's name.
  const Case cases[] = {
      {{"log"}, {"name=default log=none"}},
      {{"log {\n\toutput stdout\n\tinclude http.log.access a\n\tinclude b\n\texclude c\n}"},
       {R"(name=default log={"writer":{"output":"stdout"},"include":["http.log.access","a","b"],"exclude":["c"]})"}},
      {{"log access {\n\tlevel ERROR\n}", "log"},
       {R"(name=access log={"level":"ERROR"})", "name=default log=none"}},
      {{"log", "log"}, {"name=default log=none", "duplicate global log option for: default, at Testfile:1"}},
      {{"log x", "log y", "log x {\n\tlevel warn\n}"},
       {"name=x log=none", "name=y log=none", "duplicate global log option for: x, at Testfile:1"}},
      {{"log {\n\thostnames a.example\n}"}, {"hostnames is not allowed in the log global options, at Testfile:2"}},
  };
  const UnmarshalGlobalFunc* option = GetGlobalOption("log");
  ASSERT_NE(option, nullptr);
  for (const Case& c : cases) {
    // Empty for a case's first option line, then holds the values of the earlier lines, from which
    // a name already taken is recognized.
    std::any stored;
    std::vector<std::string> got;
    for (std::string_view text : c.options) {
      voviridod::Dispenser d = tokens(text);
      Result<std::any> value = (*option)(d, stored);
      if (!value) {
        got.push_back(value.error().message());
        break;
      }
      const auto& line = std::any_cast<const std::vector<ConfigValue>&>(*value);
      for (const ConfigValue& v : line) got.push_back(render(v));
      // The option returns only its own line's values, so the loop joins them to the earlier ones.
      // After "log x" and "log y" stored holds two values, and a second "log x" is refused.
      std::vector<ConfigValue> all = stored.has_value() ? std::any_cast<std::vector<ConfigValue>>(stored)
                                                        : std::vector<ConfigValue>{};
      all.insert(all.end(), line.begin(), line.end());
      stored = all;
    }
    EXPECT_EQ(got, c.want) << c.options.front();
  }

  // The stored value is the setup's: anything else is a broken invariant.
  voviridod::Dispenser d = tokens("log");
  EXPECT_EQ((*option)(d, std::any(3)).error().message(), "existing log values of unexpected type: int");
  // Here the outer vector has the right type and the value inside it is an int, so the other
  // message appears.
  EXPECT_EQ((*option)(d, std::any(std::vector<ConfigValue>{{"bind", 1}})).error().message(),
            "existing log value of unexpected type: int");
}

// log_skip, skip_log, log_name and log_level as registered handler
// directives: the route they give, or their error.
TEST(LogDirective, HandlerDirectives) {
  ensureVarsModule();
  // The skip_log rows raise the deprecation warning; a logger that does nothing keeps it out of
  // the test output.
  voviridod::SetWarningLogger([](auto, auto, auto) {});
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A matcher token is taken off before the parser sees its arguments: in "log_level /api DEBUG"
  // the path becomes the route's match and DEBUG the level. A lone * adds no match, so "log_name *
  // a b" names a and b.
  const Case cases[] = {
      {"log_skip", R"({"handle":[{"handler":"vars","log_skip":true}]})"},
      {"log_skip /static/*", R"({"match":[{"path":["/static/*"]}],"handle":[{"handler":"vars","log_skip":true}]})"},
      {"skip_log", R"({"handle":[{"handler":"vars","log_skip":true}]})"},
      {"log_skip {\n}", R"({"handle":[{"handler":"vars","log_skip":true}]})"},
      {"log_name", R"({"handle":[{"access_logger_names":[],"handler":"vars"}]})"},
      {"log_name * a b", R"({"handle":[{"access_logger_names":["a","b"],"handler":"vars"}]})"},
      {"log_level Warn", R"({"handle":[{"handler":"vars","log_level":"warn"}]})"},
      {"log_level warning", R"({"handle":[{"handler":"vars","log_level":"warn"}]})"},
      {"log_level /api DEBUG", R"({"match":[{"path":["/api"]}],"handle":[{"handler":"vars","log_level":"debug"}]})"},
      {"log_level ERROR", R"({"handle":[{"handler":"vars","log_level":"error"}]})"},

      {"log_skip off", "wrong argument count or unexpected line ending after 'off', at Testfile:1"},
      {"log_skip {\n\tpaths /a\n}", "log_skip directive does not accept blocks, at Testfile:2"},
      {"skip_log {\n\tpaths /a\n}", "log_skip directive does not accept blocks, at Testfile:2"},
      {"log_level", "wrong argument count or unexpected line ending after 'log_level', at Testfile:1"},
      {"log_level info debug", "wrong argument count or unexpected line ending after 'info', at Testfile:1"},
      {"log_level fatal", "invalid log level \"fatal\": expected DEBUG, INFO, WARN, or ERROR, at Testfile:1"},
      {"log_level dpanic", "invalid log level \"dpanic\": expected DEBUG, INFO, WARN, or ERROR, at Testfile:1"},
      {"log_level loud", "invalid log level \"loud\": expected DEBUG, INFO, WARN, or ERROR, at Testfile:1"},
      {"log_level info {\n\tx\n}", "log_level directive does not accept blocks, at Testfile:2"},
  };
  for (const Case& c : cases) {
    // The name runs up to the first space or newline. For "log_skip" alone find_first_of gives
    // npos, and substr then returns the whole text.
    const UnmarshalFunc* directive = GetDirective(std::string_view(c.text).substr(0, c.text.find_first_of(" \n")));
    ASSERT_NE(directive, nullptr) << c.text;
    std::vector<Warning> warnings;
    Helper h(tokens(c.text), &warnings);
    Result<std::vector<ConfigValue>> values = (*directive)(h);
    std::string got;
    if (!values) {
      got = values.error().message();
    } else {
      // front() below needs a value, so a wrong size has to end the test here.
      ASSERT_EQ(values->size(), 1u) << c.text;
      got = *lib::json::Marshal(std::any_cast<const fernihttp::Route&>(values->front().Value));
    }
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_TRUE(warnings.empty()) << c.text;
  }
  voviridod::SetWarningLogger(nullptr);
}

TEST(LogDirective, SkipLogIsDeprecated) {
  ensureVarsModule();
  std::vector<std::string> logged;
  // The lambda writes to logged by reference, so it has to be taken out before logged goes out of
  // scope.
  voviridod::SetWarningLogger([&](std::string_view logger, std::string_view message, auto) {
    logged.push_back(std::string(logger) + ": " + std::string(message));
  });
  // Both spellings run, yet a single message is wanted: log_skip has to stay silent. Each text is
  // also the directive's name.
  for (std::string_view text : {"log_skip", "skip_log"}) {
    Helper h(tokens(text), nullptr);
    ASSERT_TRUE((*GetDirective(text))(h)) << text;
  }
  voviridod::SetWarningLogger(nullptr);
  EXPECT_THAT(logged, ElementsAre("config.adapter.voviridod: the 'skip_log' directive is deprecated, please use "
                                  "'log_skip' instead!"));
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
