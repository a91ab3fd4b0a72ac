// libFuzzer target: parsing, re-encoding, reformatting and record decoding of
// arbitrary bytes must never crash, hang or disagree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"

namespace fuzz {

namespace json = ::ferni::lib::json;

// Since each field is omitempty, a Leaf decoded from {"i":0} is written back as {}.
struct Leaf {
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
};
FERNI_JSON_FIELDS(Leaf, (s, "s", omitempty), (i, "i", omitempty), (d, "d", omitempty), (b, "b", omitempty));

struct Doc {
  std::string name;
  uint8_t small = 0;
  std::vector<Leaf> leaves;
  std::map<std::string, json::RawJSON> raw;
  std::optional<Leaf> maybe;
  json::Value any;
  json::RawJSON one;
};
FERNI_JSON_FIELDS(Doc, (name, "name", omitempty), (small, "small", omitempty), (leaves, "leaves", omitempty),
                  (raw, "raw", omitempty), (maybe, "maybe", omitempty), (any, "any", omitempty),
                  (one, "one", omitempty));

// The e > b test stops the backward loop at the first byte kept, so e - b cannot wrap below zero.
std::string_view trim(std::string_view s) {
  size_t b = json::SkipSpace(s, 0), e = s.size();
  while (e > b && json::IsJSONSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Aborting makes libFuzzer record the input as a crash, and unlike assert it still works when
// NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = ::ferni::lib::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  ferni::lib::Result<json::Value> v = json::Parse(text);
  fuzz::check(v.ok() == json::Valid(text));
  if (v.ok()) {
    fuzz::check(v->sourceIn(text) == fuzz::trim(text));
    ferni::lib::Result<std::string> enc = json::Encode(*v);
    fuzz::check(enc.ok());
    ferni::lib::Result<json::Value> back = json::Parse(*enc);
    fuzz::check(back.ok() && *back == *v);

    std::string compact;
    // Compact and Indent return an Error that is true on failure, hence the negation. Text that
    // Parse accepted must pass both.
    fuzz::check(!json::Compact(compact, text));
    std::string indented;
    fuzz::check(!json::Indent(indented, text, "", "  "));
    ferni::lib::Result<json::Value> reindented = json::Parse(indented);
    fuzz::check(reindented.ok() && *reindented == *v);

    json::ParseOptions dyn;
    dyn.numbers_as_double = true;
    ferni::lib::Result<json::Value> d = json::Parse(text, dyn);
    // Failure is allowed here, because valid text such as 1e400 has no double.
    if (d.ok()) {
      json::EncodeOptions sorted;
      sorted.sort_keys = true;
      fuzz::check(json::Encode(*d, sorted).ok());
    }
  }

  size_t end = 0;
  ferni::lib::Result<json::Value> first = json::ParseFirst(text, {}, &end);
  // The prefix up to end can still hold leading white space, so it is trimmed before comparing:
  // for "  1 x" end is 3 and the source is "1".
  if (first.ok()) fuzz::check(end <= size && first->sourceIn(text) == fuzz::trim(text.substr(0, end)));

  fuzz::Doc doc;
  // Arbitrary input may well fail to decode; only a successful decode promises a Doc that can be
  // written.
  if (!json::StrictUnmarshalJSON(text, doc)) fuzz::check(json::Marshal(doc).ok());
  // A fresh Doc keeps fields set by the strict decode, even a failed one, out of this run.
  fuzz::Doc lenient;
  (void)json::Unmarshal(text, lenient);
  return 0;
}
