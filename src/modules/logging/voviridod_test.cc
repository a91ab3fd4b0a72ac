// The Voviridod blocks of the writer, encoder and filter modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/voviridod/lexer.h"
#include "lib/base/format.h"
#include "lib/json/record.h"
#include "modules/logging/encoders.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/file_writer.h"
#include "modules/logging/net_writer.h"

namespace ferni::logging {
namespace {

using ::testing::HasSubstr;

// Parses the block into a new T and gives its JSON, or the error.
template <class T>
std::string parsed(std::string_view block) {
  // The file name "Testfile" given to the tokenizer is what the expected errors end in, with the
  // line counted from 1. Each stage that can fail has its own prefix, so a case that expects
  // "error: " cannot pass on a tokenizing or marshalling failure.
  Result<std::vector<ferniconfig::voviridod::Token>> tokens = ferniconfig::voviridod::Tokenize(block, "Testfile");
  if (!tokens) return "tokenize: " + tokens.error().message();
  ferniconfig::voviridod::Dispenser d(std::move(*tokens));
  // A fresh module for each block, neither provisioned nor validated: the JSON shows only what
  // reading the block has set.
  T module;
  if (Error err = module.UnmarshalVoviridod(d)) return "error: " + err.message();
  Result<std::string> json = lib::json::Marshal(module);
  return json ? *json : "marshal: " + json.error().message();
}

// want is the whole string that parsed returns for block: the JSON, or the error with its prefix.
struct Case {
  std::string block, want;
};

// Compares whole strings, so the order of the JSON members counts, and so does the absence of
// members a block leaves unset. A mismatch prints its block and the remaining cases still run.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(parsed<T>(c.block), c.want) << c.block;
}

TEST(Voviridod, FileWriter) {
  // The first case shows the conversions. 512KiB rounds up to 1 in roll_size_mb, 36h rounds up to
  // 2 in roll_keep_days, and 1h becomes 3600000000000 nanoseconds. Mode 644 gains a leading zero,
  // "0,30 45" splits at both commas and spaces, and the blanks around " Inherit " and the times
  // are trimmed. ZSTD is lowercased, while Inherit keeps its capital. roll_uncompressed only sets
  // roll_gzip to false and leaves roll_compression as it was set. In the second case a roll_size
  // of 0 leaves no member behind.
  check<FileWriter>({
      {R"(file /var/log/access.log {
            mode 644
            dir_mode " Inherit "
            roll_size 512KiB
            roll_keep 3
            roll_keep_for 36h
            roll_interval 1h
            roll_minutes 0,30 45
            roll_at " 01:00 , 13:30"
            roll_compression ZSTD
            roll_local_time
            roll_uncompressed
            backup_time_format 20060102
          })",
       R"({"filename":"/var/log/access.log","mode":"0644","dir_mode":"Inherit","roll_size_mb":1,)"
       R"("roll_interval":3600000000000,"roll_minutes":[0,30,45],"roll_at":["01:00","13:30"],"roll_gzip":false,)"
       R"("roll_compression":"zstd","roll_local_time":true,"roll_keep":3,"roll_keep_days":2,)"
       R"("backup_time_format":"20060102"})"},
      {"file a.log {\n roll_disabled\n roll_size 0\n}", R"({"filename":"a.log","roll":false})"},
      {"file", "error: wrong argument count or unexpected line ending after 'file', at Testfile:1"},
      {"file a b", "error: wrong argument count or unexpected line ending after 'a', at Testfile:1"},
      {"file a {\n roll_minutes 1,,2\n}", "error: parsing roll_minutes: empty value, at Testfile:2"},
      {"file a {\n roll_minutes x\n}", "error: parsing roll_minutes number: strconv.ParseInt: parsing \"x\": invalid syntax, at Testfile:2"},
      {"file a {\n roll_compression lz4\n}",
       "error: parsing roll_compression: must be 'none', 'gzip' or 'zstd', at Testfile:2"},
      {"file a {\n roll_keep_for -1h\n}", "error: negative roll_keep_for duration: -1h0m0s, at Testfile:2"},
      {"file a {\n roll_disabled now\n}", "error: wrong argument count or unexpected line ending after 'now', at Testfile:2"},
      {"file a {\n bogus 1\n}", "error: unrecognized subdirective 'bogus', at Testfile:2"},
  });
}

TEST(Voviridod, NetWriter) {
  // Durations are written in nanoseconds, so 5s reads 5000000000. A value that is missing is
  // reported as an argument error naming the last token read, and one that does not parse as an
  // invalid duration.
  check<NetWriter>({
      {"net localhost:9000 {\n dial_timeout 5s\n soft_start\n}",
       R"({"address":"localhost:9000","dial_timeout":5000000000,"soft_start":true})"},
      {"net localhost:9000 {\n dial_timeout soon\n}", "error: invalid duration: soon, at Testfile:2"},
      {"net localhost:9000 {\n dial_timeout\n}",
       "error: wrong argument count or unexpected line ending after 'dial_timeout', at Testfile:2"},
      {"net localhost:9000 {\n tls\n}", "error: unrecognized subdirective 'tls', at Testfile:2"},
  });
}

TEST(Voviridod, PlainEncoders) {
  // An empty time_key stays in the JSON as "", which keeps it distinct from a key that was never
  // set. The value of an option is read before its name is judged: "bogus x" is an unrecognized
  // subdirective, but "bogus" alone is an argument error.
  check<ConsoleEncoder>({
      {"console {\n time_format wall\n level_format upper\n time_local\n time_key \"\"\n}",
       R"({"time_key":"","time_format":"wall","time_local":true,"level_format":"upper"})"},
      {"console extra", "error: wrong argument count or unexpected line ending after 'extra', at Testfile:1"},
      {"console {\n bogus x\n}", "error: unrecognized subdirective bogus, at Testfile:2"},
      {"console {\n bogus\n}", "error: wrong argument count or unexpected line ending after 'bogus', at Testfile:2"},
      {"console {\n time_local yes\n}",
       "error: wrong argument count or unexpected line ending after 'yes', at Testfile:2"},
  });
  check<JSONEncoder>({{"json {\n message_key m\n}", R"({"message_key":"m"})"}});
  // The mock takes any arguments and any block and keeps nothing of them.
  check<MockCore>({{"mock anything {\n at all\n}", "{}"}});
}

TEST(Voviridod, FieldFilters) {
  // The two arguments are the IPv4 and IPv6 prefix lengths, and the block is applied after them:
  // 32 gives way to the 48 of the ipv6 line.
  check<IPMaskFilter>({
      {"ip_mask 16 32 {\n ipv6 48\n}", R"({"ipv4_cidr":16,"ipv6_cidr":48})"},
      {"ip_mask 1 2 3", "error: too many arguments, at Testfile:1"},
      {"ip_mask x", "error: error parsing x: strconv.ParseInt: parsing \"x\": invalid syntax, at Testfile:1"},
      {"ip_mask {\n ipv8 1\n}", "error: unrecognized subdirective ipv8, at Testfile:2"},
      {"ip_mask {\n ipv4\n}", "error: wrong argument count or unexpected line ending after 'ipv4', at Testfile:2"},
  });
  // A third argument is dropped without an error. The raw strings use the delimiter j because the
  // expected JSON contains a parenthesis followed by a quote, which would end a plain one.
  check<RegexpFilter>({{R"j(regexp (\d+) [$1] ignored)j", R"j({"regexp":"(\\d+)","value":"[$1]"})j"}});
  check<ReplaceFilter>({{"replace", "{}"}, {"replace x y", R"({"value":"x"})"}});
  check<RenameFilter>({{"rename n", R"({"name":"n"})"}});
  // Both the argument and the block are skipped, since this filter has no settings.
  check<DeleteFilter>({{"delete whatever {\n x\n}", "{}"}});

  std::string many = "multi_regexp {\n";
  for (int i = 0; i < 51; i++) many += " regexp a b\n";
  many += "}";
  // An empty replacement is accepted and left out of the JSON, but an empty pattern is refused. At
  // least one operation is required, unlike the query filter below, which accepts having no
  // actions.
  check<MultiRegexpFilter>({
      {"multi_regexp {\n regexp a b\n regexp c \"\"\n}",
       R"({"operations":[{"regexp":"a","value":"b"},{"regexp":"c"}]})"},
      {"multi_regexp", "error: multi_regexp filter requires at least one regexp operation, at Testfile:1"},
      {"multi_regexp {\n regexp a\n}",
       "error: wrong argument count or unexpected line ending after 'a', at Testfile:2"},
      {"multi_regexp {\n replace a b\n}", "error: unrecognized subdirective replace, at Testfile:2"},
      {"multi_regexp {\n regexp \"\" b\n}", "error: regexp pattern cannot be empty, at Testfile:2"},
      {many, "error: too many regexp operations (maximum 50 allowed), at Testfile:52"},
  });
  // Actions keep the order of their lines. Only replace takes a second argument, written as value.
  check<QueryFilter>({
      {"query {\n hash a\n delete b\n replace c d\n}",
       R"({"actions":[{"type":"hash","parameter":"a"},{"type":"delete","parameter":"b"},)"
       R"({"type":"replace","parameter":"c","value":"d"}]})"},
      {"query {\n replace c\n}", "error: wrong argument count or unexpected line ending after 'c', at Testfile:2"},
      {"query {\n mask c\n}", "error: unrecognized subdirective mask, at Testfile:2"},
      {"query", R"({"actions":[]})"},
  });
  // The cookie filters write the target of an action as "name", where the query filter writes
  // "parameter".
  check<CookieFilter>({{"cookie {\n delete session\n}", R"({"actions":[{"type":"delete","name":"session"}]})"}});
  check<SetCookieFilter>({{"set_cookie {\n hash id\n}", R"({"actions":[{"type":"hash","name":"id"}]})"}});
}

}  // namespace
}  // namespace ferni::logging
