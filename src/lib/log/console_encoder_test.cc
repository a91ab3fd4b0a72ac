/*
 * Pins the exact bytes of console lines by comparing whole encoded strings, so a change in column
 * order, separators, escaping or JSON spacing shows up at once. Most tests go through encode(),
 * which builds a fresh encoder and buffer per call; the context test keeps its encoders, because
 * it needs fields added before the entry is encoded.
 */
#include <gtest/gtest.h>

#include "lib/log/encoder.h"

namespace ferni::lib::log {
namespace {

const lib::Time kWhen = lib::Time::Date(2024, 3, 5, 14, 7, 9, 123'000'000, lib::Location::UTC());

// Level and time are fixed so that the expected lines can be written as literals.
Entry entry(std::string_view name, std::string_view msg) {
  Entry e;
  e.level = Level::kInfo;
  e.time = kWhen;
  e.logger_name = name;
  e.message = msg;
  return e;
}

// The console settings a configured console encoder starts from.
EncoderConfig consoleConfig() {
  EncoderConfig c;
  c.level_form = LevelForm::kColor;
  c.time_form = TimeFormNamed("wall_milli", false);
  return c;
}

// The encoder lives for one call, so no context carries over from one expectation to the next.
std::string encode(const EncoderConfig& c, const Entry& e, std::span<const Field> fields = {}) {
  std::string out;
  EXPECT_TRUE(NewConsoleEncoder(c)->EncodeEntry(e, fields, out).ok());
  return out;
}

// The escape codes around INFO come from the coloured level form in consoleConfig().
TEST(ConsoleEncoder, Layout) {
  const Field one[] = {String("k", "v")};
  EXPECT_EQ(encode(consoleConfig(), entry("x", "hi"), one),
            "2024/03/05 14:07:09.123\t\x1b[34mINFO\x1b[0m\tx\thi\t{\"k\": \"v\"}\n");

  // No fields: no braces. No name: no column.
  EXPECT_EQ(encode(consoleConfig(), entry("", "hi")), "2024/03/05 14:07:09.123\t\x1b[34mINFO\x1b[0m\thi\n");

  // Nested values follow the JSON rules with a blank after colons and commas.
  const std::vector<std::string> list = {"a", "b"};
  // The namespace takes in whatever follows it: b lands inside ns, while n and l stay outside.
  // Skip adds neither a member nor a comma, and the missing brace of ns is supplied when the entry
  // is finished.
  const Field many[] = {Int("n", 1), Strings("l", list), Namespace("ns"), Bool("b", true), Skip()};
  EncoderConfig plain;
  plain.time_key.clear();
  EXPECT_EQ(encode(plain, entry("x", "hi"), many), "info\tx\thi\t{\"n\": 1, \"l\": [\"a\", \"b\"], \"ns\": {\"b\": true}}\n");
}

// Each case changes a default config, and the same entry is encoded every time, so a difference in
// the line comes from configure alone.
TEST(ConsoleEncoder, Columns) {
  struct Case {
    const char* name;
    void (*configure)(EncoderConfig&);
    const char* want;
  };
  // The first case expects 1709647629.123 seconds with 17 significant digits, which exposes the
  // rounding of the double as a final 1. The nanosecond case prints the same instant as an exact
  // integer.
  const Case cases[] = {
      {"float seconds print as %g", [](EncoderConfig& c) { c.time_form = TimeForm(); },
       "1.7096476291230001e+09\tinfo\tx\thi\n"},
      {"nanoseconds", [](EncoderConfig& c) { c.time_form = TimeFormNamed("unix_nano", false); },
       "1709647629123000000\tinfo\tx\thi\n"},
      {"no time", [](EncoderConfig& c) { c.time_key.clear(); }, "info\tx\thi\n"},
      {"no level", [](EncoderConfig& c) {
         c.time_key.clear();
         c.level_form = LevelForm::kNone;
       },
       "x\thi\n"},
      {"upper", [](EncoderConfig& c) {
         c.time_key.clear();
         c.level_form = LevelForm::kUpper;
       },
       "INFO\tx\thi\n"},
      {"no message", [](EncoderConfig& c) {
         c.time_key.clear();
         c.message_key.clear();
       },
       "info\tx\n"},
      {"nothing but the message", [](EncoderConfig& c) {
         c.time_key.clear();
         c.level_key.clear();
         c.name_key.clear();
       },
       "hi\n"},
      {"separator and line ending", [](EncoderConfig& c) {
         c.time_key.clear();
         c.console_separator = " | ";
         c.line_ending = "\r\n";
       },
       "info | x | hi\r\n"},
  };
  for (const Case& tc : cases) {
    EncoderConfig c;
    tc.configure(c);
    EXPECT_EQ(encode(c, entry("x", "hi")), tc.want) << tc.name;
  }
}

// The caller keeps just its last directory and file name, so /src/lib/log/logger.cc becomes
// log/logger.cc. The stack comes after the fields and keeps its real newlines and tabs.
TEST(ConsoleEncoder, CallerAndStack) {
  EncoderConfig c;
  c.time_key.clear();
  Entry e = entry("x", "hi");
  e.level = Level::kError;
  e.caller = EntryCaller{true, "/src/lib/log/logger.cc", 9, "f"};
  e.stack = "frame1\n\tfile+0x1";
  const Field one[] = {Int("n", 1)};
  EXPECT_EQ(encode(c, e, one), "error\tx\tlog/logger.cc:9\thi\t{\"n\": 1}\nframe1\n\tfile+0x1\n");
}

// Name and message hold control characters that would otherwise break the line, shift a column or
// switch the terminal colour. They come out as visible escapes, and the field value gets the same
// result from the JSON rules.
TEST(ConsoleEncoder, MessagesCannotForgeLines) {
  EncoderConfig c;
  c.time_key.clear();
  const Field f[] = {String("k", "a\nb")};
  EXPECT_EQ(encode(c, entry("evil\nname", "one\ntwo\r\tthree\x1b[31m\x7f"), f),
            "info\tevil\\nname\tone\\ntwo\\r\\tthree\\u001b[31m\\u007f\t{\"k\": \"a\\nb\"}\n");
  // Printable text, multi-byte characters included, stays as it is.
  EXPECT_EQ(encode(c, entry("", "grüße \"quoted\" \\")), "info\tgrüße \"quoted\" \\\n");
}

// Context members come before the entry's own, in one shared object.
TEST(ConsoleEncoder, ContextFields) {
  EncoderConfig c;
  c.time_key.clear();
  std::unique_ptr<Encoder> enc = NewConsoleEncoder(c);
  enc->AddString("ctx", "1");
  const Field own[] = {Int("own", 2)};
  std::string out;
  ASSERT_TRUE(enc->EncodeEntry(entry("", "hi"), own, out).ok());
  EXPECT_EQ(out, "info\thi\t{\"ctx\": \"1\", \"own\": 2}\n");

  // A namespace opened in the context shows even when nothing goes into it.
  std::unique_ptr<Encoder> ns = NewConsoleEncoder(c);
  // Opening the namespace already puts its key and brace into the context, so the object doesn't
  // count as empty and its outer braces stay.
  ns->OpenNamespace("req");
  out.clear();
  ASSERT_TRUE(ns->EncodeEntry(entry("", "hi"), {}, out).ok());
  EXPECT_EQ(out, "info\thi\t{\"req\": {}}\n");
}

}  // namespace
}  // namespace ferni::lib::log
