/*
 * Checks the plain encoders by their exact output and the mock core by what reaches the core
 * inside it. Most of the coverage is a table that loads a module from JSON settings, encodes one
 * entry and compares the whole line, ending included. Separate tests cover what a table row cannot
 * show: local time zones, defaults written back into the settings, and the difference between
 * absent and empty keys. The mock core is tried first without an inner core and then with one.
 */
#include "modules/logging/encoders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "lib/json/record.h"
#include "lib/log/test_util.h"
#include "lib/time/scoped_tz_for_test.h"
#include "modules/logging/test_support.h"

namespace ferni::logging {
namespace {

using namespace ferni::logging::testing;
namespace log = lib::log;

// One row of the table: settings and an entry going in, and the complete line expected out. The
// name is printed on failure, since all rows share the same assertions.
struct EncoderCase {
  std::string name;
  std::string id;    // "json" or "console"
  std::string json;  // the module's settings
  log::Entry entry;
  std::vector<log::Field> fields;
  // Holds the line ending too, so a missing or doubled newline fails the row.
  std::string want;
};

// The rows also pin down the fallbacks. An empty line_ending still gives a newline, while an empty
// key drops its element. Level names are case-sensitive: "upper" gives INFO, but "Upper" is
// unknown and the level is left out without an error. An unknown duration form falls back to
// seconds.
TEST(Encoders, LinesByteForByte) {
  // Both encoders must escape the line break, so that one entry stays one line; the console row
  // expects a backslash and an n in the message column.
  static const std::string kNewline = "a\nb";
  static const std::string kBadUTF8 = "a\xff" "b";
  static const std::string kUTF8 = "é€";
  // Shows where fields land: after the message inside the JSON object, but in a trailing object of
  // their own on the console. Console rows without fields end right after the message, with no tab
  // left over.
  const log::Field kv = log::String("k", "v");
  // Two instants are in use, both in the second 14:07:09 UTC on 5 March 2024. The default entry
  // adds half a second, so it reads 1709647629.5 as float seconds and 1709647629500 in
  // milliseconds; kWhen adds 123 ms, which shows whether a form keeps fractions. The duration rows
  // share 1500 microseconds: "ms" gives the whole number 1, "string" gives 1.5ms, seconds give
  // 0.0015 and "nanos" gives 1500000. A time format that is no known name serves as a layout, so
  // "Jan 2 15h04" gives "Mar 5 14h07".
  const EncoderCase cases[] = {
      {"json defaults", "json", "{}", entry(), {kv},
       R"({"level":"info","ts":1709647629.5,"logger":"x","msg":"hi","k":"v"})"
       "\n"},
      {"json empty time key", "json", R"({"time_key":""})", entry(), {},
       R"({"level":"info","logger":"x","msg":"hi"})"
       "\n"},
      {"json empty line ending", "json", R"({"time_key":"","line_ending":""})", entry(), {},
       R"({"level":"info","logger":"x","msg":"hi"})"
       "\n"},
      {"json custom line ending", "json", R"({"time_key":"","line_ending":"\r\n"})", entry(), {},
       R"({"level":"info","logger":"x","msg":"hi"})"
       "\r\n"},
      {"json renamed and dropped keys", "json",
       R"({"time_key":"t","level_key":"lvl","message_key":"m","name_key":""})", entry(), {},
       R"({"lvl":"info","t":1709647629.5,"m":"hi"})"
       "\n"},
      {"json empty message key", "json", R"({"time_key":"","message_key":""})", entry(), {kv},
       R"({"level":"info","logger":"x","k":"v"})"
       "\n"},
      {"json upper level", "json", R"({"time_key":"","level_format":"upper"})", entry(), {},
       R"({"level":"INFO","logger":"x","msg":"hi"})"
       "\n"},
      {"json unknown level form", "json", R"({"time_key":"","level_format":"Upper"})", entry(), {},
       R"({"logger":"x","msg":"hi"})"
       "\n"},
      {"json colour level", "json", R"({"time_key":"","level_format":"color"})",
       entry("x", "hi", log::Level::kWarn), {},
       R"({"level":"\u001b[33mWARN\u001b[0m","logger":"x","msg":"hi"})"
       "\n"},
      {"json duration ms", "json", R"({"time_key":"","duration_format":"ms"})", entry(),
       {log::Duration("d", lib::kMicrosecond * 1500)},
       R"({"level":"info","logger":"x","msg":"hi","d":1})"
       "\n"},
      {"json duration string", "json", R"({"time_key":"","duration_format":"string"})", entry(),
       {log::Duration("d", lib::kMicrosecond * 1500)},
       R"({"level":"info","logger":"x","msg":"hi","d":"1.5ms"})"
       "\n"},
      {"json duration seconds", "json", R"({"time_key":"","duration_format":"whatever"})", entry(),
       {log::Duration("d", lib::kMicrosecond * 1500)},
       R"({"level":"info","logger":"x","msg":"hi","d":0.0015})"
       "\n"},
      {"json duration nanos", "json", R"({"time_key":"","duration_format":"nanos"})", entry(),
       {log::Duration("d", lib::kMicrosecond * 1500)},
       R"({"level":"info","logger":"x","msg":"hi","d":1500000})"
       "\n"},
      {"json rfc3339", "json", R"({"time_format":"rfc3339"})", entry("", "hi", log::Level::kInfo, kWhen), {},
       R"({"level":"info","ts":"2024-03-05T14:07:09Z","msg":"hi"})"
       "\n"},
      {"json rfc3339_nano", "json", R"({"time_format":"rfc3339_nano"})", entry("", "hi", log::Level::kInfo, kWhen),
       {},
       R"({"level":"info","ts":"2024-03-05T14:07:09.123Z","msg":"hi"})"
       "\n"},
      {"json wall", "json", R"({"time_format":"wall"})", entry("", "hi", log::Level::kInfo, kWhen), {},
       R"({"level":"info","ts":"2024/03/05 14:07:09","msg":"hi"})"
       "\n"},
      {"json wall_nano", "json", R"({"time_format":"wall_nano"})", entry("", "hi", log::Level::kInfo, kWhen), {},
       R"({"level":"info","ts":"2024/03/05 14:07:09.123000000","msg":"hi"})"
       "\n"},
      {"json common_log", "json", R"({"time_format":"common_log"})", entry("", "hi", log::Level::kInfo, kWhen), {},
       R"({"level":"info","ts":"05/Mar/2024:14:07:09 +0000","msg":"hi"})"
       "\n"},
      {"json unix_nano", "json", R"({"time_format":"unix_nano"})", entry("", "hi"), {},
       R"({"level":"info","ts":1709647629500000000,"msg":"hi"})"
       "\n"},
      {"json unix_milli_float", "json", R"({"time_format":"unix_milli_float"})", entry("", "hi"), {},
       R"({"level":"info","ts":1709647629500,"msg":"hi"})"
       "\n"},
      {"json custom layout", "json", R"({"time_format":"Jan 2 15h04"})", entry("", "hi", log::Level::kInfo, kWhen),
       {},
       R"({"level":"info","ts":"Mar 5 14h07","msg":"hi"})"
       "\n"},
      {"json escaped message", "json", R"({"time_key":""})", entry("", kNewline), {},
       R"({"level":"info","msg":"a\nb"})"
       "\n"},
      {"json invalid and valid UTF-8", "json", R"({"time_key":""})", entry("", "hi"),
       {log::String("bad", kBadUTF8), log::String("good", kUTF8)},
       R"({"level":"info","msg":"hi","bad":"a\ufffdb","good":"é€"})"
       "\n"},
      {"json NaN", "json", R"({"time_key":""})", entry("", "hi"), {log::Float("f", std::nan(""))},
       R"({"level":"info","msg":"hi","f":"NaN"})"
       "\n"},
      {"console defaults", "console", "{}", entry("x", "hi", log::Level::kInfo, kWhen), {kv},
       "2024/03/05 14:07:09.123\t\x1b[34mINFO\x1b[0m\tx\thi\t{\"k\": \"v\"}\n"},
      {"console lower level, float time", "console", R"({"level_format":"lower","time_format":"unix_seconds_float"})",
       entry(), {},
       "1.7096476295e+09\tinfo\tx\thi\n"},
      {"console without time", "console", R"({"time_key":""})", entry("", "hi", log::Level::kError), {},
       "\x1b[31mERROR\x1b[0m\thi\n"},
      {"console message cannot forge lines", "console", R"({"time_key":"","level_format":"lower"})",
       entry("", kNewline), {},
       "info\ta\\nb\n"},
      {"console unknown level form", "console", R"({"time_key":"","level_format":"none"})", entry(), {kv},
       "x\thi\t{\"k\": \"v\"}\n"},
  };
  for (const EncoderCase& c : cases) {
    auto enc = load<EncoderModule>("ferni.logging.encoders." + c.id, c.json);
    // Stops the test here, as the next line dereferences the encoder.
    ASSERT_NE(enc, nullptr) << c.name;
    EXPECT_EQ(encode(*enc, c.entry, c.fields), c.want) << c.name;
  }
}

TEST(Encoders, LocalTimeForms) {
  // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour east of UTC and has no
  // summer time. 14:07:09 UTC must therefore read 15:07:09.
  lib::ScopedTZ tz("CET-1");
  // rfc3339 needs time_local to leave UTC, whereas iso8601 below uses the local zone without it.
  // The offsets differ as well: +01:00 against +0100.
  auto rfc = load<EncoderModule>("ferni.logging.encoders.json", R"({"time_format":"rfc3339","time_local":true})");
  auto iso = load<EncoderModule>("ferni.logging.encoders.json", R"({"time_format":"iso8601"})");
  const log::Entry e = entry("", "hi", log::Level::kInfo, kWhen);
  EXPECT_EQ(encode(*rfc, e), R"({"level":"info","ts":"2024-03-05T15:07:09+01:00","msg":"hi"})"
                             "\n");
  EXPECT_EQ(encode(*iso, e), R"({"level":"info","ts":"2024-03-05T15:07:09.123+0100","msg":"hi"})"
                             "\n");
}

TEST(Encoders, ConsoleDefaultsAreWrittenIntoItsSettings) {
  auto console = load<ConsoleEncoder>("ferni.logging.encoders.console", "{}");
  EXPECT_EQ(console->level_format, "color");
  EXPECT_EQ(console->time_format, "wall_milli");
  Result<std::string> json = lib::json::Marshal(*console);
  ASSERT_TRUE(json);
  // Only the two filled-in settings appear, because the others are still empty and omitted. Their
  // order is that of the field list, not the order in which Provision sets them.
  EXPECT_EQ(*json, R"({"time_format":"wall_milli","level_format":"color"})");
}

TEST(Encoders, AbsentAndEmptyKeysDiffer) {
  LogEncoderConfig c;
  // A returned error converts to true, so false means the JSON was accepted.
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"time_key":"","caller_key":"c"})", c));
  const log::EncoderConfig s = c.EncoderSettings();
  EXPECT_EQ(s.time_key, "");
  EXPECT_EQ(s.caller_key, "c");
  // Keys that the JSON did not mention keep the library defaults.
  EXPECT_EQ(s.message_key, "msg");
  EXPECT_EQ(s.stacktrace_key, "stacktrace");
  Result<std::string> back = lib::json::Marshal(c);
  // The empty time_key survives the round trip: omission depends on the optional being absent, not
  // on its text being empty.
  EXPECT_EQ(*back, R"({"time_key":"","caller_key":"c"})");
}

TEST(MockCore, PassesToItsInnerCoreOrNowhere) {
  auto mock = load<MockCore>("ferni.logging.cores.mock", "{}");
  EXPECT_FALSE(mock->Enabled(log::Level::kError));
  // The shared_ptr is built from an owner and a pointer, so it shares ownership of the mock while
  // pointing at its core base. Logging without an inner core must simply do nothing.
  log::Logger(std::shared_ptr<const log::Core>(mock, mock.get())).Error("dropped");

  auto out = std::make_shared<log::MemoryWriter>();
  mock->inner = log::NewTestCore(out);
  // With runs after inner is set, so the field c travels into the derived inner core and shows up
  // in the line.
  log::Logger(std::shared_ptr<const log::Core>(mock, mock.get())).With(log::String("c", "1")).Info("kept");
  EXPECT_THAT(out->lines(), ::testing::ElementsAre(R"({"level":"info","msg":"kept","c":"1"})"));
}

}  // namespace
}  // namespace ferni::logging
