/*
 * Tests the append and journald encoders, alone and wrapped around each other, by comparing whole
 * output lines. Modules are loaded from JSON, given entries with fixed contents, and their text is
 * checked to the byte. The Voviridod tests read a block into an encoder and compare its JSON, and
 * the last test feeds such JSON back into the loader to join both halves. Some tests change
 * settings shared by the whole process, namely the default logger and whether stderr counts as a
 * terminal, and set them back at their end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "ferni/logging.h"
#include "ferni/logging_internal.h"
#include "ferni/logging_writers.h"
#include "ferniconfig/voviridod/lexer.h"
#include "lib/log/core.h"
#include "lib/log/test_util.h"
#include "modules/logging/append_encoder.h"
#include "modules/logging/encoders.h"
#include "modules/logging/journald_encoder.h"
#include "modules/logging/test_support.h"

namespace ferni::logging {
namespace {

using namespace ferni::logging::testing;
namespace log = lib::log;

std::string hostname() {
  // One byte more than the longest name and all zero, so the text is terminated even when the name
  // fills the buffer.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf);
  return buf;
}

TEST(AppendEncoder, AddsFieldsAfterTheEntrysOwn) {
  // The empty time_key keeps the time out of the line, which makes it the same on each run. The
  // fields cover each kind of item: null, boolean, integer, float, text, placeholder, array and
  // object. "two" holds two placeholders and so stays text.
  auto enc = load<AppendEncoder>("ferni.logging.encoders.append", R"({
      "wrap": {"format": "json", "time_key": ""},
      "fields": {"host": "{system.hostname}", "n": 5, "f": 1.5, "b": true, "none": null,
                 "unknown": "{nope.nothing}", "text": "a {system.hostname} b", "two": "{a}{b}",
                 "list": [1, "x"], "obj": {"z": 1, "a": "<"}}})");
  ASSERT_NE(enc, nullptr);
  auto out = std::make_shared<log::MemoryWriter>();
  log::Logger(log::NewCore(enc->Clone(), out, log::Level::kInfo)).With(log::Int("ctx", 1)).Info("hi", log::Int("own", 2));
  // The logger's ctx and the entry's own come first, then the configured fields by name, whatever
  // their order in the JSON. The members of obj are sorted too, and its "<" is not escaped.
  EXPECT_EQ(out->text(), R"({"level":"info","msg":"hi","ctx":1,"own":2,"b":true,"f":1.5,"host":")" + hostname() +
                             R"(","list":[1,"x"],"n":5,"none":null,"obj":{"a":"<","z":1},)"
                             R"("text":"a {system.hostname} b","two":"{a}{b}","unknown":null})"
                             "\n");
}

TEST(AppendEncoder, FilePlaceholderThatFailsDoesNotRecurse) {
  // The failure is reported through the default logger, whose encoder is
  // this same append encoder: the report must not look the file up again.
  auto enc = load<AppendEncoder>("ferni.logging.encoders.append",
                                 R"({"wrap":{"format":"json","time_key":""},"fields":{"f":"{file./nonexistent/x}"}})");
  auto out = std::make_shared<log::MemoryWriter>();
  log::Logger logger(log::NewCore(enc->Clone(), out, log::Level::kInfo));
  // From here on, a failed file lookup is logged through the encoder under test and into the same
  // writer.
  logging_internal::ReplacedDefault old = logging_internal::installDefault({nullptr, logger}, {});
  logger.Info("hi");
  // Puts the previous default back before the checks, since a failed ASSERT would leave the
  // function early. The cast is needed because the replaced log is held as a pointer to const.
  logging_internal::ReplacedDefault back =
      logging_internal::installDefault({std::const_pointer_cast<CustomLog>(old.log), old.logger}, {});
  std::vector<std::string> lines = out->lines();
  // One call to Info gives two lines. Encoding "hi" looks f up, the lookup fails and logs its
  // report, and that report is finished and written while "hi" is still being encoded, so it comes
  // first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"level":"error","msg":"placeholder: failed to read file")"));
  // The report carries the configured field as well, but as null, for it was encoded during the
  // lookup.
  EXPECT_THAT(lines[0], ::testing::EndsWith(R"(,"f":null})"));
  EXPECT_EQ(lines[1], R"({"level":"info","msg":"hi","f":null})");
}

// Without a "wrap" the format is chosen when the writer is known: JSON for a file, console for
// standard output while the terminal setting is 1, and JSON again once it is 0. An explicit "wrap"
// is left as configured.
TEST(AppendEncoder, DefaultWrapFollowsTheWriter) {
  StdoutWriter out;
  // Only its description and key can matter here; it is never opened, hence the error.
  struct FileLike final : WriterOpener {
    Result<WriteCloserPtr> OpenWriter() override { return Error("unused"); }
    std::string String() const override { return "file"; }
    std::string WriterKey() const override { return "file:x"; }
  } file;
  // The setting is named for stderr, but the choice for StdoutWriter below follows it too.
  SetStderrIsTerminalForTest(1);
  auto on_file = load<AppendEncoder>("ferni.logging.encoders.append", "{}");
  ASSERT_FALSE(on_file->ConfigureDefaultFormat(file));
  EXPECT_NE(dynamic_cast<JSONEncoder*>(on_file->wrappedEncoder()), nullptr);
  auto on_stdout = load<AppendEncoder>("ferni.logging.encoders.append", "{}");
  ASSERT_FALSE(on_stdout->ConfigureDefaultFormat(out));
  EXPECT_NE(dynamic_cast<ConsoleEncoder*>(on_stdout->wrappedEncoder()), nullptr);
  // Same writer and terminal setting as the case before, which gave console; only the configured
  // format differs.
  auto explicit_json = load<AppendEncoder>("ferni.logging.encoders.append", R"({"wrap":{"format":"json"}})");
  ASSERT_FALSE(explicit_json->ConfigureDefaultFormat(out));
  EXPECT_NE(dynamic_cast<JSONEncoder*>(explicit_json->wrappedEncoder()), nullptr);
  SetStderrIsTerminalForTest(0);
  auto redirected = load<AppendEncoder>("ferni.logging.encoders.append", "{}");
  ASSERT_FALSE(redirected->ConfigureDefaultFormat(out));
  EXPECT_NE(dynamic_cast<JSONEncoder*>(redirected->wrappedEncoder()), nullptr);
  SetStderrIsTerminalForTest(-1);
}

TEST(JournaldEncoder, PrioritiesByLevel) {
  auto enc = load<JournaldEncoder>("ferni.logging.encoders.journald", "{}");
  ASSERT_NE(enc, nullptr);
  // With no writer to choose by, the wrapped encoder is JSON, and there the time is kept.
  EXPECT_EQ(encode(*enc, entry("", "hi")), R"(<6>{"level":"info","ts":1709647629.5,"msg":"hi"})"
                                           "\n");
  const std::pair<log::Level, std::string> levels[] = {
      {log::Level::kDebug, "<7>"}, {log::Level::kWarn, "<4>"},  {log::Level::kError, "<3>"},
      {log::Level::kDPanic, "<2>"}, {log::Level::kPanic, "<2>"}, {log::Level::kFatal, "<2>"},
  };
  // The prefix is three characters long, a single digit between angle brackets. The three levels
  // above error share <2>.
  for (const auto& [level, prefix] : levels) EXPECT_EQ(encode(*enc, entry("", "hi", level)).substr(0, 3), prefix);
}

TEST(JournaldEncoder, ConsoleLinesLoseTheirTime) {
  StderrWriter err;
  SetStderrIsTerminalForTest(1);
  auto by_default = load<JournaldEncoder>("ferni.logging.encoders.journald", "{}");
  ASSERT_FALSE(by_default->ConfigureDefaultFormat(err));
  // The line starts with the coloured level right after the prefix, where a console line would
  // otherwise have its time.
  EXPECT_EQ(encode(*by_default, entry("x", "hi")), "<6>\x1b[34mINFO\x1b[0m\tx\thi\n");

  // The console encoder sits two levels down and asks for a time by name. The time must still go,
  // so journald has to reach it through the append encoder between them.
  auto nested = load<JournaldEncoder>(
      "ferni.logging.encoders.journald",
      R"({"wrap":{"format":"append","wrap":{"format":"console","time_key":"t"},"fields":{"a":1}}})");
  ASSERT_FALSE(nested->ConfigureDefaultFormat(err));
  // Console lines carry fields as a JSON object at the end, and the appended a is found there.
  EXPECT_EQ(encode(*nested, entry("x", "hi", log::Level::kWarn)), "<4>\x1b[33mWARN\x1b[0m\tx\thi\t{\"a\": 1}\n");
  SetStderrIsTerminalForTest(-1);
}

TEST(JournaldEncoder, MultiLineEntriesCarryThePrefixOnce) {
  auto enc = load<JournaldEncoder>("ferni.logging.encoders.journald",
                                   R"({"wrap":{"format":"console","time_key":"","level_format":"lower"}})");
  log::Entry e = entry("", "hi");
  // The line break inside the stack must not start a new prefixed line: <6> is expected at the
  // very front and nowhere else.
  e.stack = "frame one\nframe two";
  EXPECT_EQ(encode(*enc, e), "<6>info\thi\nframe one\nframe two\n");
}

// The JSON of a T read from the block, or the error.
template <class T>
std::string fromVoviridod(std::string_view block) {
  namespace voviridod = ferniconfig::voviridod;
  // Each stage that can fail marks its message with a word of its own, so a case that expects an
  // error cannot be met by a failure in another stage.
  Result<std::vector<voviridod::Token>> tokens = voviridod::Tokenize(block, "Testfile");
  if (!tokens) return "tokenize: " + tokens.error().message();
  voviridod::Dispenser d(std::move(*tokens));
  T enc;
  if (Error err = enc.UnmarshalVoviridod(d)) return "error: " + err.message();
  Result<std::string> json = lib::json::Marshal(enc);
  return json ? *json : "marshal: " + json.error().message();
}

// The text of a block and what fromVoviridod makes of it, either JSON or a marked error.
struct VoviridodCase {
  std::string block, want;
};

TEST(AppendEncoder, VoviridodForms) {
  const VoviridodCase cases[] = {
      {"append", "{}"},
      // unquoted numbers and booleans are typed, the rest is text (JSON has
      // no infinity); a later line wins; "wrap" in "fields" and "fields"
      // with a value are fields
      {R"(append {
            wrap console {
              time_key t
            }
            fields {
              host {system.hostname}
              n 5
              wrap x
            }
            q "5"
            f -1.5
            b true
            inf Inf
            s "two words"
            n 6
            fields 7
          })",
       R"({"wrap":{"format":"console","time_key":"t"},"fields":{"b":true,"f":-1.5,"fields":7,)"
       R"("host":"{system.hostname}","inf":"Inf","n":6,"q":"5","s":"two words","wrap":"x"}})"},
      {"append extra", "error: wrong argument count or unexpected line ending after 'extra', at Testfile:1"},
      {"append {\n s two words\n}",
       "error: wrong argument count or unexpected line ending after 'two', at Testfile:2"},
      {"append {\n n\n}", "error: wrong argument count or unexpected line ending after 'n', at Testfile:2"},
      {"append {\n wrap\n}", "error: wrong argument count or unexpected line ending after 'wrap', at Testfile:2"},
      {"append {\n wrap filter.delete\n}",
       "error: module ferni.logging.encoders.filter.delete (ferni::logging::DeleteFilter) is not a log encoder, at "
       "Testfile:2"},
      {"append {\n wrap json {\n  bogus x\n }\n}", "error: unrecognized subdirective bogus, at Testfile:3"},
  };
  for (const VoviridodCase& c : cases) EXPECT_EQ(fromVoviridod<AppendEncoder>(c.block), c.want) << c.block;
}

TEST(JournaldEncoder, VoviridodForms) {
  // Unlike append, journald takes no free field lines: "time_key t" directly in its block is an
  // error, where append would have made a field of it.
  const VoviridodCase cases[] = {
      {"journald", "{}"},
      {"journald {\n wrap console {\n  time_key t\n }\n}", R"({"wrap":{"format":"console","time_key":"t"}})"},
      {"journald x", "error: wrong argument count or unexpected line ending after 'x', at Testfile:1"},
      {"journald {\n time_key t\n}", "error: unrecognized subdirective time_key, at Testfile:2"},
      {"journald {\n wrap\n}", "error: wrong argument count or unexpected line ending after 'wrap', at Testfile:2"},
      {"journald {\n wrap nope\n}",
       "error: getting module named 'ferni.logging.encoders.nope': module not registered: ferni.logging.encoders.nope, "
       "at Testfile:2"},
  };
  for (const VoviridodCase& c : cases) EXPECT_EQ(fromVoviridod<JournaldEncoder>(c.block), c.want) << c.block;
}

// Nested blocks load as they read: journald around append around JSON.
TEST(JournaldEncoder, VoviridodBlockLoads) {
  // The quotes matter twice: time_key "" passes an empty value where a bare line would have none,
  // and "5" stays text beside the number 5.
  const std::string json = fromVoviridod<JournaldEncoder>(R"(journald {
      wrap append {
        wrap json {
          time_key ""
        }
        n 5
        q "5"
        host {system.hostname}
      }
    })");
  auto enc = load<JournaldEncoder>("ferni.logging.encoders.journald", json);
  ASSERT_NE(enc, nullptr) << json;
  // Innermost to outermost, JSON leaves out the time, append adds host, n and q in order of name,
  // and journald puts the priority in front.
  EXPECT_EQ(encode(*enc, entry()),
            R"(<6>{"level":"info","logger":"x","msg":"hi","host":")" + hostname() + R"(","n":5,"q":"5"})" "\n");
}

}  // namespace
}  // namespace ferni::logging
