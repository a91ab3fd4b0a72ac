#include "modules/logging/filter_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/logging_marshalers.h"
#include "ferni/logging_writers.h"
#include "lib/log/core.h"
#include "lib/log/test_util.h"
#include "modules/logging/encoders.h"
#include "modules/logging/test_support.h"

namespace ferni::logging {
namespace {

using namespace ferni::logging::testing;
namespace log = lib::log;

// request: {uri, headers: {Cookie, Authorization}, tags: [{uri}]}
class Headers final : public log::ObjectMarshaler {
 public:
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    (void)enc.AddArray("Cookie", LoggableStringArray(cookie_));
    (void)enc.AddArray("Authorization", LoggableStringArray(auth_));
    return {};
  }

 private:
  std::vector<std::string> cookie_ = {"a=1; b=2"};
  std::vector<std::string> auth_ = {"Basic xyz"};
};

class Tag final : public log::ObjectMarshaler {
 public:
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    enc.AddString("uri", "/tag");
    return {};
  }
};

class Tags final : public log::ArrayMarshaler {
 public:
  Error MarshalLogArray(log::ArrayEncoder& enc) const override { return enc.AppendObject(Tag()); }
};

class Request final : public log::ObjectMarshaler {
 public:
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    enc.AddString("uri", "/p?secret=1");
    (void)enc.AddObject("headers", Headers());
    (void)enc.AddArray("tags", Tags());
    return {};
  }
};

std::shared_ptr<FilterEncoder> filterEncoder(std::string_view fields, std::string_view wrap = "") {
  std::string json = R"({"fields":)" + std::string(fields);
  json += wrap.empty() ? std::string(R"(,"wrap":{"format":"json","time_key":""}})")
                       : lib::Sprintf(R"(,"wrap":%s})", wrap);
  return load<FilterEncoder>("ferni.logging.encoders.filter", json);
}

TEST(FilterEncoder, PathsSelectFields) {
  const Request req;
  const std::string uri_top = "/top?secret=1";
  const log::Field fields[] = {log::String("uri", uri_top), log::Object("request", req)};
  struct Case {
    std::string name, fields, want;
  } cases[] = {
      {"no filters", "{}",
       R"({"level":"info","logger":"x","msg":"hi","uri":"/top?secret=1","request":{"uri":"/p?secret=1",)"
       R"("headers":{"Cookie":["a=1; b=2"],"Authorization":["Basic xyz"]},"tags":[{"uri":"/tag"}]}})"},
      {"top-level key only", R"({"uri":{"filter":"delete"}})",
       R"({"level":"info","logger":"x","msg":"hi","request":{"uri":"/p?secret=1",)"
       R"("headers":{"Cookie":["a=1; b=2"],"Authorization":["Basic xyz"]},"tags":[{"uri":"/tag"}]}})"},
      {"nested path", R"({"request>uri":{"filter":"query","actions":[{"type":"delete","parameter":"secret"}]}})",
       R"({"level":"info","logger":"x","msg":"hi","uri":"/top?secret=1","request":{"uri":"/p",)"
       R"("headers":{"Cookie":["a=1; b=2"],"Authorization":["Basic xyz"]},"tags":[{"uri":"/tag"}]}})"},
      {"header arrays", R"({"request>headers>Authorization":{"filter":"replace","value":"gone"},)"
                        R"("request>headers>Cookie":{"filter":"cookie","actions":[{"type":"delete","name":"a"}]}})",
       R"({"level":"info","logger":"x","msg":"hi","uri":"/top?secret=1","request":{"uri":"/p?secret=1",)"
       R"("headers":{"Cookie":["b=2"],"Authorization":"gone"},"tags":[{"uri":"/tag"}]}})"},
      {"paths are case-sensitive", R"({"request>headers>cookie":{"filter":"delete"}})",
       R"({"level":"info","logger":"x","msg":"hi","uri":"/top?secret=1","request":{"uri":"/p?secret=1",)"
       R"("headers":{"Cookie":["a=1; b=2"],"Authorization":["Basic xyz"]},"tags":[{"uri":"/tag"}]}})"},
      {"an object as one field", R"({"request>headers":{"filter":"rename","name":"h"},)"
                                 R"("request>headers>Cookie":{"filter":"delete"}})",
       R"({"level":"info","logger":"x","msg":"hi","uri":"/top?secret=1","request":{"uri":"/p?secret=1",)"
       R"("h":{"Cookie":["a=1; b=2"],"Authorization":["Basic xyz"]},"tags":[{"uri":"/tag"}]}})"},
      {"arrays are not entered", R"({"request>tags>uri":{"filter":"delete"}})",
       R"({"level":"info","logger":"x","msg":"hi","uri":"/top?secret=1","request":{"uri":"/p?secret=1",)"
       R"("headers":{"Cookie":["a=1; b=2"],"Authorization":["Basic xyz"]},"tags":[{"uri":"/tag"}]}})"},
      {"replace an object", R"({"request":{"filter":"replace","value":"r"}})",
       R"({"level":"info","logger":"x","msg":"hi","uri":"/top?secret=1","request":"r"})"},
  };
  for (const Case& c : cases) {
    auto enc = filterEncoder(c.fields);
    ASSERT_NE(enc, nullptr) << c.name;
    EXPECT_EQ(encode(*enc, entry(), fields), c.want + "\n") << c.name;
  }
}

TEST(FilterEncoder, ContextFieldsAreFilteredOnceWhenAdded) {
  auto enc = filterEncoder(R"({"user":{"filter":"hash"}})");
  auto out = std::make_shared<log::MemoryWriter>();
  log::Logger logger(log::NewCore(enc->Clone(), out, log::Level::kInfo));
  log::Logger child = logger.With(log::String("user", "abc"));
  child.Info("one", log::String("user", "abc"));
  child.Info("two");
  EXPECT_THAT(out->lines(),
              ::testing::ElementsAre(R"({"level":"info","msg":"one","user":"ba7816bf","user":"ba7816bf"})",
                                     R"({"level":"info","msg":"two","user":"ba7816bf"})"));
}

TEST(FilterEncoder, ProvisioningErrors) {
  EXPECT_THAT(loadError("ferni.logging.encoders.filter", R"({"wrap":{"format":"nope"}})").message(),
              ::testing::HasSubstr("loading fallback encoder module: loading module 'nope'"));
  EXPECT_THAT(loadError("ferni.logging.encoders.filter", R"({"fields":{"a":{"filter":"nope"}}})").message(),
              ::testing::HasSubstr("loading log filter modules: key a: loading module 'nope'"));
  EXPECT_THAT(
      loadError("ferni.logging.encoders.filter", R"({"fields":{"a":{"filter":"ip_mask","ipv4_cidr":40}}})").message(),
      ::testing::HasSubstr("invalid IPv4 mask: 40"));
}

TEST(FilterEncoder, DefaultBecomesConsoleOnATerminal) {
  StdoutWriter out;
  StderrWriter err;
  DiscardWriter discard;
  const log::Field field = log::String("k", "v");
  struct Case {
    std::string wrap;
    int terminal;
    const WriterOpener* writer;
    bool console;
  } cases[] = {
      {"", 1, &out, true},   {"", 1, &err, true},    {"", 0, &out, false},
      {"", 1, &discard, false}, {R"({"format":"json"})", 1, &out, false},
  };
  for (const Case& c : cases) {
    SetStderrIsTerminalForTest(c.terminal);
    std::string json = R"({"fields":{"k":{"filter":"hash"}})";
    json += c.wrap.empty() ? "}" : R"(,"wrap":)" + c.wrap + "}";
    auto enc = load<FilterEncoder>("ferni.logging.encoders.filter", json);
    ASSERT_FALSE(enc->ConfigureDefaultFormat(*c.writer));
    EXPECT_EQ(dynamic_cast<ConsoleEncoder*>(enc->wrappedEncoder()) != nullptr, c.console) << json;
    const std::string line = encode(*enc, entry("", "hi"), {&field, 1});
    if (c.console) {
      EXPECT_EQ(line, "2024/03/05 14:07:09.500\t\x1b[34mINFO\x1b[0m\thi\t{\"k\": \"" + hash("v") + "\"}\n");
    } else {
      EXPECT_EQ(line, R"({"level":"info","ts":1709647629.5,"msg":"hi","k":")" + hash("v") + "\"}\n");
    }
  }
  SetStderrIsTerminalForTest(-1);
}

}  // namespace
}  // namespace ferni::logging
