/*
 * Checks which log fields the filter encoder changes, how a config block becomes JSON, and what is
 * reported on bad input. The encoding tests build a FilterEncoder from JSON with load and compare
 * whole lines, so an untouched field counts as much as a filtered one. The block tests go through
 * fromVoviridod, which tokenizes, reads and marshals but loads nothing; the last test feeds its
 * JSON to load and so joins both halves. Request and its helper classes form a sample object with
 * the same key at several depths.
 */
#include "modules/logging/filter_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/logging_marshalers.h"
#include "ferni/logging_writers.h"
#include "ferniconfig/voviridod/lexer.h"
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
    // The same key as in Request and at the top level, but inside an array, where filters do not
    // reach.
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

// fields and wrap are JSON texts pasted into the config, so they have to be valid JSON themselves.
// Either form of the wrap part also closes the outer object.
std::shared_ptr<FilterEncoder> filterEncoder(std::string_view fields, std::string_view wrap = "") {
  std::string json = R"({"fields":)" + std::string(fields);
  json += wrap.empty() ? std::string(R"(,"wrap":{"format":"json","time_key":""}})")
                       : lib::Sprintf(R"(,"wrap":%s})", wrap);
  return load<FilterEncoder>("ferni.logging.encoders.filter", json);
}

// A filter applies at its exact path: uri touches the top-level field and request>uri the nested
// one. A matched object is handled as one field, so once request>headers is renamed to h, the
// delete for request>headers>Cookie is not reached. An array is not searched either, so
// request>tags>uri matches nothing.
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
    // The encoder ends the line itself, hence the added line end.
    EXPECT_EQ(encode(*enc, entry(), fields), c.want + "\n") << c.name;
  }
}

TEST(FilterEncoder, ContextFieldsAreFilteredOnceWhenAdded) {
  auto enc = filterEncoder(R"({"user":{"filter":"hash"}})");
  auto out = std::make_shared<log::MemoryWriter>();
  log::Logger logger(log::NewCore(enc->Clone(), out, log::Level::kInfo));
  // The field is hashed here, once, and kept in that form. ba7816bf begins the SHA-256 of abc;
  // hashing the stored value again with each entry would give something else.
  log::Logger child = logger.With(log::String("user", "abc"));
  // The entry's own field is filtered separately and not merged with the context field, so the
  // line holds user twice.
  child.Info("one", log::String("user", "abc"));
  child.Info("two");
  EXPECT_THAT(out->lines(),
              ::testing::ElementsAre(R"({"level":"info","msg":"one","user":"ba7816bf","user":"ba7816bf"})",
                                     R"({"level":"info","msg":"two","user":"ba7816bf"})"));
}

// The start of each message tells the stage: the wrapped encoder is loaded first, then the
// filters, with the key of the field. The last case fails on the filter's own settings, since an
// IPv4 prefix has at most 32 bits.
TEST(FilterEncoder, ProvisioningErrors) {
  EXPECT_THAT(loadError("ferni.logging.encoders.filter", R"({"wrap":{"format":"nope"}})").message(),
              ::testing::HasSubstr("loading fallback encoder module: loading module 'nope'"));
  EXPECT_THAT(loadError("ferni.logging.encoders.filter", R"({"fields":{"a":{"filter":"nope"}}})").message(),
              ::testing::HasSubstr("loading log filter modules: key a: loading module 'nope'"));
  EXPECT_THAT(
      loadError("ferni.logging.encoders.filter", R"({"fields":{"a":{"filter":"ip_mask","ipv4_cidr":40}}})").message(),
      ::testing::HasSubstr("invalid IPv4 mask: 40"));
}

// The console format is chosen when three things hold: no wrap in the config, a writer to standard
// output or standard error, and a terminal. Each of the last three cases breaks one of them.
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
    // The text above leaves the outer object open; it is closed here, with or without a wrap.
    json += c.wrap.empty() ? "}" : R"(,"wrap":)" + c.wrap + "}";
    auto enc = load<FilterEncoder>("ferni.logging.encoders.filter", json);
    // Has to come before the encoding, since it may replace the wrapped encoder that the checks
    // below look at.
    ASSERT_FALSE(enc->ConfigureDefaultFormat(*c.writer));
    EXPECT_EQ(dynamic_cast<ConsoleEncoder*>(enc->wrappedEncoder()) != nullptr, c.console) << json;
    const std::string line = encode(*enc, entry("", "hi"), {&field, 1});
    if (c.console) {
      // The hashed value in both formats shows that the filter stays in place whichever encoder is
      // wrapped.
      EXPECT_EQ(line, "2024/03/05 14:07:09.500\t\x1b[34mINFO\x1b[0m\thi\t{\"k\": \"" + hash("v") + "\"}\n");
    } else {
      // ts is the same instant as 14:07:09.500 in the console line, in Unix seconds.
      EXPECT_EQ(line, R"({"level":"info","ts":1709647629.5,"msg":"hi","k":")" + hash("v") + "\"}\n");
    }
  }
  // The setting is shared by the whole process, so it is put back to -1 for tests that run later.
  SetStderrIsTerminalForTest(-1);
}

// Of the filters' namespace and readable from a block, but no filter.
class NotAFilter final : public Module, public voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override {
    // The line "uri test_not_a_filter" resolves to this ID, so it fails at the type check and not
    // at the lookup.
    return MakeModuleInfo<NotAFilter>("ferni.logging.encoders.filter.test_not_a_filter");
  }
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    // Steps onto the module's name; nothing after it is read.
    d.Next();
    return {};
  }
};
FERNI_JSON_FIELDS(NotAFilter);
FERNI_REGISTER_MODULE(NotAFilter);

// The JSON of a filter encoder read from the block, or the error.
std::string fromVoviridod(std::string_view block) {
  Result<std::vector<voviridod::Token>> tokens = voviridod::Tokenize(block, "Testfile");
  // The prefix names the stage that failed, so a failure elsewhere cannot pass for the expected
  // error.
  if (!tokens) return "tokenize: " + tokens.error().message();
  voviridod::Dispenser d(std::move(*tokens));
  // Only its raw JSON members get filled, which is all that marshalling needs.
  FilterEncoder enc;
  if (Error err = enc.UnmarshalVoviridod(d)) return "error: " + err.message();
  Result<std::string> json = lib::json::Marshal(enc);
  return json ? *json : "marshal: " + json.error().message();
}

std::string regexpLines(std::string_view path, int n) {
  std::string block = "filter {\n";
  // The patterns a0, a1 and so on differ, so the order of the merged operations can be seen.
  for (int i = 0; i < n; i++) block += lib::Sprintf(" %s regexp a%d b\n", path, i);
  return block + "}";
}

TEST(FilterEncoder, VoviridodForms) {
  struct Case {
    std::string block, want;
  } cases[] = {
      {"filter", "{}"},
      {R"(filter {
            wrap console {
              time_format wall
            }
            fields {
              request>headers>Cookie cookie {
                delete session
              }
              wrap delete
            }
            request>uri query {
              hash secret
            }
          })",
       R"({"wrap":{"format":"console","time_format":"wall"},"fields":{)"
       R"("request\u003eheaders\u003eCookie":{"actions":[{"name":"session","type":"delete"}],"filter":"cookie"},)"
       R"("request\u003euri":{"actions":[{"parameter":"secret","type":"hash"}],"filter":"query"},)"
       R"("wrap":{"filter":"delete"}}})"},
      // the last wrap wins; "fields" with arguments names a field
      {"filter {\n wrap console\n wrap json\n fields replace x\n}",
       R"({"wrap":{"format":"json"},"fields":{"fields":{"filter":"replace","value":"x"}}})"},
      {"filter {\n uri regexp a b\n}", R"({"fields":{"uri":{"filter":"regexp","regexp":"a","value":"b"}}})"},
      // several regexp lines of a path, in and out of "fields", merge in line order
      {"filter {\n uri regexp a b\n fields {\n  uri regexp c\n }\n ip regexp x y\n}",
       R"({"fields":{"ip":{"filter":"regexp","regexp":"x","value":"y"},)"
       R"("uri":{"filter":"multi_regexp","operations":[{"regexp":"a","value":"b"},{"regexp":"c"}]}}})"},
      // a regexp line after another filter takes its place
      {"filter {\n uri hash\n uri regexp a b\n}", R"({"fields":{"uri":{"filter":"regexp","regexp":"a","value":"b"}}})"},
      {"filter extra", "error: wrong argument count or unexpected line ending after 'extra', at Testfile:1"},
      {"filter {\n wrap\n}", "error: wrong argument count or unexpected line ending after 'wrap', at Testfile:2"},
      {"filter {\n fields {\n  uri\n }\n}",
       "error: wrong argument count or unexpected line ending after 'uri', at Testfile:3"},
      {"filter {\n wrap nope\n}",
       "error: getting module named 'ferni.logging.encoders.nope': module not registered: ferni.logging.encoders.nope, "
       "at Testfile:2"},
      {"filter {\n wrap filter.delete\n}",
       "error: module ferni.logging.encoders.filter.delete (ferni::logging::DeleteFilter) is not a log encoder, at "
       "Testfile:2"},
      {"filter {\n uri test_not_a_filter\n}",
       "error: module ferni.logging.encoders.filter.test_not_a_filter (" +
           lib::DemangledTypeName(typeid(NotAFilter)) + ") is not a logging.LogFieldFilter, at Testfile:2"},
      {"filter {\n wrap console {\n  bogus x\n }\n}", "error: unrecognized subdirective bogus, at Testfile:3"},
      {"filter {\n ip ip_mask x\n}",
       "error: error parsing x: strconv.ParseInt: parsing \"x\": invalid syntax, at Testfile:2"},
      {"filter {\n uri regexp a b\n uri hash\n}",
       "error: cannot mix regexp filters with other filter types for field uri, at Testfile:3"},
      {"filter {\n uri hash\n fields {\n  uri delete\n }\n}",
       "error: field uri already has a filter; multiple non-regexp filters per field are not supported, at "
       "Testfile:4"},
      // merging happens after the block and names no position
      {regexpLines("uri", 51),
       "error: adding regexp operation for field uri: cannot add operation: maximum 50 operations allowed"},
      {"filter {\n uri regexp\n uri regexp a b\n}",
       "error: adding regexp operation for field uri: regexp pattern cannot be empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(fromVoviridod(c.block), c.want) << c.block;
  // 50 is the largest count accepted, one fewer than in the failing case above. Only the start of
  // the JSON is compared; a0 there shows that the first line comes first.
  EXPECT_THAT(fromVoviridod(regexpLines("uri", 50)),
              ::testing::StartsWith(R"({"fields":{"uri":{"filter":"multi_regexp","operations":[{"regexp":"a0")"));
}

TEST(FilterEncoder, VoviridodBlockLoadsAndFilters) {
  // The two uri lines, one inside fields and one outside, become one multi_regexp applied in line
  // order: /p?secret=abc turns into /p?secret=X and then into /q?secret=X.
  const std::string json = fromVoviridod(R"(filter {
      wrap json {
        time_key ""
      }
      fields {
        uri regexp secret=\w+ secret=X
      }
      uri regexp ^/p /q
      user hash
    })");
  // Loads the block's output as a config, so the keys it writes have to be keys that the loader
  // accepts.
  auto enc = load<FilterEncoder>("ferni.logging.encoders.filter", json);
  ASSERT_NE(enc, nullptr) << json;
  const log::Field fields[] = {log::String("uri", "/p?secret=abc"), log::String("user", "abc")};
  EXPECT_EQ(encode(*enc, entry(), fields),
            R"({"level":"info","logger":"x","msg":"hi","uri":"/q?secret=X","user":"ba7816bf"})"
            "\n");
}

}  // namespace
}  // namespace ferni::logging
