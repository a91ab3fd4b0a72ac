/*
 * Pins the exact text the JSON encoder produces for entries, fields and configuration choices. The
 * helpers build an info entry and encode it with a fresh or a given encoder, and small marshalers
 * supply nested, failing and ready-made values. Tests of a single member clear the time, level and
 * message keys, so that the expected text holds little else. Later tests cover namespaces, cloned
 * context and appending to a filled buffer, and the last one checks how caller paths are
 * shortened.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/log/encoder.h"
#include "lib/time/scoped_tz_for_test.h"

namespace ferni::lib::log {
namespace {

// The fraction tells the forms apart: whole seconds drop it, milliseconds keep 123 and nanoseconds
// print 123000000. It has no exact binary form, which shows in the floating-point seconds.
const lib::Time kWhen = lib::Time::Date(2024, 3, 5, 14, 7, 9, 123'000'000, lib::Location::UTC());
// Half a second is exact in binary, so its floating-point forms are short.
const lib::Time kHalf = lib::Time::Date(2024, 3, 5, 14, 7, 9, 500'000'000, lib::Location::UTC());

// Caller and stack are left unset, so their members stay out of the output unless a test fills
// them in.
Entry infoEntry(std::string_view name = "x", std::string_view msg = "hi") {
  Entry e;
  e.level = Level::kInfo;
  e.time = kHalf;
  e.logger_name = name;
  e.message = msg;
  return e;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure the
// text written so far is still returned and compared.
std::string encode(const Encoder& enc, const Entry& e, std::span<const Field> fields = {}) {
  std::string out;
  EXPECT_TRUE(enc.EncodeEntry(e, fields, out).ok());
  return out;
}

std::string encodeJSON(EncoderConfig c, const Entry& e, std::span<const Field> fields = {}) {
  return encode(*NewJSONEncoder(std::move(c)), e, fields);
}

// Writes a few members of its own, optionally failing halfway.
class Point final : public ObjectMarshaler {
 public:
  // With fail set, the error comes after x is written, so a test can see what becomes of the
  // members of a half-written object.
  explicit Point(bool fail = false) : fail_(fail) {}
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddInt64("x", 1);
    if (fail_) return lib::Error("no y");
    enc.AddInt64("y", 2);
    return {};
  }

 private:
  bool fail_;
};

class Points final : public ArrayMarshaler {
 public:
  // Mixes an object, a string and a number, so the commas between elements are checked after a
  // closing brace, a quote and before a minus sign.
  lib::Error MarshalLogArray(ArrayEncoder& enc) const override {
    (void)enc.AppendObject(Point());
    enc.AppendString("s");
    enc.AppendInt64(-3);
    return {};
  }
};

class Raw final : public JSONMarshaler {
 public:
  // The text is passed on as it stands and has to be valid JSON already. With fail set, nothing is
  // written before the error.
  explicit Raw(std::string json, bool fail = false) : json_(std::move(json)), fail_(fail) {}
  lib::Error MarshalLogJSON(std::string& out) const override {
    if (fail_) return lib::Error("cannot marshal");
    out += json_;
    return {};
  }

 private:
  std::string json_;
  bool fail_;
};

// Fixes the default keys and the member order: level, time, logger name, message, then fields. The
// newline is a separate literal because a raw string would keep the backslash and the n as two
// characters.
TEST(JSONEncoder, DefaultLayout) {
  const Field fields[] = {String("k", "v")};
  EXPECT_EQ(encodeJSON({}, infoEntry(), fields),
            R"({"level":"info","ts":1709647629.5,"logger":"x","msg":"hi","k":"v"})"
            "\n");
}

TEST(JSONEncoder, KeysAndLineEnding) {
  struct Case {
    const char* name;
    void (*configure)(EncoderConfig&);
    const char* want;
  };
  const Case cases[] = {
      {"no time", [](EncoderConfig& c) { c.time_key.clear(); }, R"({"level":"info","logger":"x","msg":"hi"})" "\n"},
      {"no message", [](EncoderConfig& c) { c.message_key.clear(); },
       R"({"level":"info","ts":1709647629.5,"logger":"x"})" "\n"},
      {"no level", [](EncoderConfig& c) { c.level_key.clear(); }, R"({"ts":1709647629.5,"logger":"x","msg":"hi"})" "\n"},
      {"no name", [](EncoderConfig& c) { c.name_key.clear(); }, R"({"level":"info","ts":1709647629.5,"msg":"hi"})" "\n"},
      {"renamed", [](EncoderConfig& c) {
         c.message_key = "m";
         c.level_key = "l";
         c.time_key = "t";
         c.name_key = "n";
       },
       R"({"l":"info","t":1709647629.5,"n":"x","m":"hi"})" "\n"},
      {"line ending", [](EncoderConfig& c) { c.line_ending = "\r\n"; },
       R"({"level":"info","ts":1709647629.5,"logger":"x","msg":"hi"})" "\r\n"},
      {"empty line ending", [](EncoderConfig& c) { c.line_ending.clear(); },
       R"({"level":"info","ts":1709647629.5,"logger":"x","msg":"hi"})" "\n"},
      {"upper level", [](EncoderConfig& c) { c.level_form = LevelForm::kUpper; },
       R"({"level":"INFO","ts":1709647629.5,"logger":"x","msg":"hi"})" "\n"},
      {"colour level", [](EncoderConfig& c) { c.level_form = LevelForm::kColor; },
       R"({"level":"\u001b[34mINFO\u001b[0m","ts":1709647629.5,"logger":"x","msg":"hi"})" "\n"},
      {"unknown level form", [](EncoderConfig& c) { c.level_form = LevelFormNamed("Upper"); },
       R"({"ts":1709647629.5,"logger":"x","msg":"hi"})" "\n"},
  };
  for (const Case& tc : cases) {
    EncoderConfig c;
    tc.configure(c);
    EXPECT_EQ(encodeJSON(c, infoEntry()), tc.want) << tc.name;
  }
  // An empty logger name drops its member, but an empty message is still written as "msg":"".
  Entry unnamed = infoEntry("", "");
  EXPECT_EQ(encodeJSON({}, unnamed), R"({"level":"info","ts":1709647629.5,"msg":""})" "\n");
}

TEST(JSONEncoder, TimeForms) {
  // Pins the local zone for the whole test, so that the local forms give the same text on every
  // machine.
  ScopedTZ tz(kCentralEuropeTZ);  // one hour east of UTC in March
  struct Case {
    const char* form;
    bool local;
    const char* want;
  };
  // iso8601 uses local time whatever the flag says, while rfc3339 follows it: 14:07:09Z becomes
  // 15:07:09+01:00. A name that is not a known form is taken as a layout, so the last case prints
  // the month, day and hour and has its quotes escaped.
  const Case cases[] = {
      {"", false, "1709647629.1230001"},  // the nearest double of the nanoseconds over 1e9
      {"unix_seconds_float", false, "1709647629.1230001"},
      {"unix_milli_float", false, "1709647629123"},
      {"unix_nano", false, "1709647629123000000"},
      {"iso8601", false, R"("2024-03-05T15:07:09.123+0100")"},
      {"iso8601", true, R"("2024-03-05T15:07:09.123+0100")"},
      {"wall", false, R"("2024/03/05 14:07:09")"},
      {"wall_milli", false, R"("2024/03/05 14:07:09.123")"},
      {"wall_nano", false, R"("2024/03/05 14:07:09.123000000")"},
      {"rfc3339", false, R"("2024-03-05T14:07:09Z")"},
      {"rfc3339", true, R"("2024-03-05T15:07:09+01:00")"},
      {"rfc3339_nano", false, R"("2024-03-05T14:07:09.123Z")"},
      {"common_log", false, R"("05/Mar/2024:14:07:09 +0000")"},
      {"Jan 2 \"15h\"", false, R"("Mar 5 \"14h\"")"},
  };
  for (const Case& tc : cases) {
    EncoderConfig c;
    // With the logger name empty as well, the time is the one member left.
    c.level_key.clear();
    c.message_key.clear();
    c.time_form = TimeFormNamed(tc.form, tc.local);
    Entry e = infoEntry("");
    e.time = kWhen;
    EXPECT_EQ(encodeJSON(c, e), std::string(R"({"ts":)") + tc.want + "}\n") << tc.form << " " << tc.local;
  }
  // Time values in fields take the same form; the zero entry time is left out.
  EncoderConfig c;
  c.time_form = TimeFormNamed("rfc3339", false);
  Entry e = infoEntry("");
  e.time = lib::Time();
  const Field fields[] = {Time("at", kWhen)};
  EXPECT_EQ(encodeJSON(c, e, fields), R"({"level":"info","msg":"hi","at":"2024-03-05T14:07:09Z"})" "\n");
}

// 1500 microseconds are 0.0015 seconds, 1500000 nanoseconds and 1.5 milliseconds. The millisecond
// form is a whole number and drops the half, giving 1. Empty and unknown names fall back to
// seconds.
TEST(JSONEncoder, DurationForms) {
  const struct {
    const char* form;
    const char* want;
  } cases[] = {
      {"", "0.0015"}, {"seconds", "0.0015"}, {"ms", "1"}, {"millis", "1"}, {"ns", "1500000"},
      {"nanos", "1500000"}, {"string", R"("1.5ms")"}, {"other", "0.0015"},
  };
  for (const auto& tc : cases) {
    EncoderConfig c;
    c.time_key.clear();
    c.level_key.clear();
    c.message_key.clear();
    c.duration_form = DurationFormNamed(tc.form);
    const Field fields[] = {Duration("d", 1500 * lib::kMicrosecond)};
    EXPECT_EQ(encodeJSON(c, infoEntry(""), fields), std::string(R"({"d":)") + tc.want + "}\n") << tc.form;
  }
  EncoderConfig c;
  c.duration_form = DurationForm::kString;
  c.time_key.clear();
  // 3500 milliseconds join the hour and the two minutes as 3.5s, which shows that the fraction
  // stays on the seconds.
  const Field fields[] = {Duration("d", lib::kHour + 2 * lib::kMinute + 3500 * lib::kMillisecond)};
  EXPECT_EQ(encodeJSON(c, infoEntry(""), fields), R"({"level":"info","msg":"hi","d":"1h2m3.5s"})" "\n");
}

TEST(JSONEncoder, ValueForms) {
  // Five bytes are one group of three and a rest of two, so the base64 text ends in a single
  // padding sign. It also contains a plus, which the URL-safe alphabet would not use.
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  const std::vector<std::string> list = {"a", "b\"c"};
  const Point point;
  const Points points;
  const Raw raw(R"({"a":[1,"<&>"]})");
  struct Case {
    Field field;
    const char* want;  // the member as written
  };
  const Case cases[] = {
      {String("s", "plain"), R"("s":"plain")"},
      {String("s", "q\"b\\n\nr\rt\tc\x01\x1f"), R"("s":"q\"b\\n\nr\rt\tc\u0001\u001f")"},
      {String("s", "del\x7f é 日本"), "\"s\":\"del\x7f é 日本\""},
      {String("s", "bad\xff\xfe!"), R"("s":"bad\ufffd\ufffd!")"},
      {String("s", "cut\xe6\x97"), R"("s":"cut\ufffd\ufffd")"},
      {String("s", "0123456789abcdef\"0123456789abcdef\\01234567é\xff" "012345678\n"),
       R"("s":"0123456789abcdef\"0123456789abcdef\\01234567é\ufffd012345678\n")"},
      {String("ke\"y", "v"), R"("ke\"y":"v")"},
      {ByteString("b", "x\ny"), R"("b":"x\ny")"},
      {Binary("bin", bytes), R"("bin":"3q2+7wE=")"},
      {Bool("t", true), R"("t":true)"},
      {Bool("f", false), R"("f":false)"},
      {Int("i", -42), R"("i":-42)"},
      {Int("min", std::numeric_limits<int64_t>::min()), R"("min":-9223372036854775808)"},
      {Uint("u", std::numeric_limits<uint64_t>::max()), R"("u":18446744073709551615)"},
      {Float("f", 1.5), R"("f":1.5)"},
      {Float("f", 0.1), R"("f":0.1)"},
      {Float("f", 1e21), R"("f":1000000000000000000000)"},
      {Float("f", 1e-7), R"("f":0.0000001)"},
      {Float("f", std::nan("")), R"("f":"NaN")"},
      {Float("f", std::numeric_limits<double>::infinity()), R"("f":"+Inf")"},
      {Float("f", -std::numeric_limits<double>::infinity()), R"("f":"-Inf")"},
      {Float32("f", 0.1f), R"("f":0.1)"},
      {Strings("l", list), R"("l":["a","b\"c"])"},
      {Strings("l", std::span<const std::string>()), R"("l":[])"},
      {Object("o", point), R"("o":{"x":1,"y":2})"},
      {Array("a", points), R"("a":[{"x":1,"y":2},"s",-3])"},
      {Inline(point), R"("x":1,"y":2)"},
      {Any("r", raw), R"("r":{"a":[1,"<&>"]})"},
      {Any("r", nullptr), R"("r":null)"},
      {Err(lib::Error("boom")), R"("error":"boom")"},
      {NamedError("cause", lib::Error("boom")), R"("cause":"boom")"},
      {Err(lib::Error::Join({lib::Error("a"), lib::Error("b")})),
       R"("error":"a\nb","errorCauses":[{"error":"a"},{"error":"b"}])"},
  };
  for (const Case& tc : cases) {
    EncoderConfig c;
    c.time_key.clear();
    c.level_key.clear();
    c.message_key.clear();
    // The leading member makes the value under test need a comma, including an inlined object that
    // has no key of its own.
    const Field fields[] = {Int("first", 0), tc.field};
    EXPECT_EQ(encodeJSON(c, infoEntry(""), fields), std::string(R"({"first":0,)") + tc.want + "}\n") << tc.want;
  }
}

TEST(JSONEncoder, SkippedAndFailingValues) {
  EncoderConfig c;
  c.time_key.clear();
  c.level_key.clear();
  c.message_key.clear();
  const Point half(true);
  const Raw broken("", true);
  // A skipped field and an empty error leave neither a member nor a stray comma. The failing
  // object keeps the x it wrote and is followed by "pError", the key plus "Error". The failing
  // JSON value loses its key too, so just "rError" remains.
  const Field fields[] = {Skip(), Err(lib::Error()), Object("p", half), Any("r", broken), Int("last", 1)};
  EXPECT_EQ(encodeJSON(c, infoEntry(""), fields),
            R"({"p":{"x":1},"pError":"no y","rError":"cannot marshal","last":1})"
            "\n");
}

TEST(JSONEncoder, NamespacesCloseAtTheEnd) {
  class Opens final : public ObjectMarshaler {
   public:
    // Returns with the namespace still open, so the object's end has to close it. Otherwise "ns"
    // would land inside "inner".
    lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
      enc.OpenNamespace("inner");
      enc.AddInt64("z", 3);
      return {};
    }
  };
  const Opens opens;
  Entry e = infoEntry("");
  e.time = lib::Time();
  e.stack = "frame1\nframe2";
  // "ns" and "deeper" stay open for the fields after them, so b sits two levels down. Both close
  // before the stack trace, which is a top-level member again.
  const Field fields[] = {Object("o", opens), Namespace("ns"), Int("a", 1), Namespace("deeper"), Int("b", 2)};
  EXPECT_EQ(encodeJSON({}, e, fields),
            R"({"level":"info","msg":"hi","o":{"inner":{"z":3}},"ns":{"a":1,"deeper":{"b":2}},"stacktrace":"frame1\nframe2"})"
            "\n");
}

TEST(JSONEncoder, ContextFieldsComeBeforeEntryFields) {
  EncoderConfig c;
  c.time_key.clear();
  std::unique_ptr<Encoder> enc = NewJSONEncoder(c);
  enc->AddString("ctx", "1");
  // Left open in the context, so the later id, the clone's own field and the fields of an entry
  // all land inside "req".
  enc->OpenNamespace("req");
  enc->AddInt64("id", 7);
  // Cloned while "req" is open: the copy takes over the open namespace along with the fields.
  std::unique_ptr<Encoder> child = enc->Clone();
  child->AddBool("child", true);

  Entry e = infoEntry("n");
  e.caller = EntryCaller{true, "/src/lib/log/logger.cc", 42, "f"};
  const Field fields[] = {String("own", "2")};
  EXPECT_EQ(encode(*enc, e, fields),
            R"({"level":"info","logger":"n","caller":"log/logger.cc:42","msg":"hi","ctx":"1","req":{"id":7,"own":"2"}})"
            "\n");
  // The clone carries the parent's fields and its own; the parent is unchanged.
  EXPECT_EQ(encode(*child, e),
            R"({"level":"info","logger":"n","caller":"log/logger.cc:42","msg":"hi","ctx":"1","req":{"id":7,"child":true}})"
            "\n");
  // Encoding the parent again shows that neither the clone's field nor the earlier entry's "own"
  // has stayed in it.
  EXPECT_EQ(encode(*enc, e),
            R"({"level":"info","logger":"n","caller":"log/logger.cc:42","msg":"hi","ctx":"1","req":{"id":7}})"
            "\n");
}

// EncodeEntry adds to the buffer without clearing it, and no comma appears between the prefix and
// the opening brace.
TEST(JSONEncoder, AppendsToWhatIsInTheBuffer) {
  EncoderConfig c;
  c.time_key.clear();
  std::string out = "<6>";
  ASSERT_TRUE(NewJSONEncoder(c)->EncodeEntry(infoEntry(""), {}, out).ok());
  EXPECT_EQ(out, R"(<6>{"level":"info","msg":"hi"})" "\n");
}

// The last directory and the file name are kept. A path with fewer than two slashes has nothing to
// cut, so "/file.cc" keeps its leading slash. An undefined caller gives a fixed word without a
// line number.
TEST(EntryCaller, TrimmedPath) {
  EXPECT_EQ((EntryCaller{true, "/a/b/c/file.cc", 7, ""}).TrimmedPath(), "c/file.cc:7");
  EXPECT_EQ((EntryCaller{true, "b/file.cc", 7, ""}).TrimmedPath(), "b/file.cc:7");
  EXPECT_EQ((EntryCaller{true, "/file.cc", 7, ""}).TrimmedPath(), "/file.cc:7");
  EXPECT_EQ((EntryCaller{true, "file.cc", 7, ""}).TrimmedPath(), "file.cc:7");
  EXPECT_EQ(EntryCaller().TrimmedPath(), "undefined");
}

}  // namespace
}  // namespace ferni::lib::log
