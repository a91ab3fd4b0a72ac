/*
 * Cuts a metadata block off the top of a document and decodes it into a JSON value. The first line
 * that is not blank is looked up in a table of fences; the text up to the earliest matching
 * closing fence goes to the decoder of that table entry. YAML is loaded into a node tree and
 * converted under depth and size limits, TOML is converted by recursion over its nodes, and JSON
 * gets its braces back before parsing. Library exceptions become errors inside the decoders. Text
 * without a known opening fence comes back whole as the body.
 */
#include "lib/markdown/front_matter.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <sstream>
#include <vector>

// toml++ is used as the compiled library Debian ships, not header-only.
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#include <toml++/toml.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/json/parse.h"

namespace ferni::lib::markdown {
namespace {

// YAML aliases share nodes, so a small document can stand for a huge (or, with
// an alias inside its own anchor, endless) tree; converting it is bounded.
constexpr int kMaxDepth = 500;
// Counts converted nodes, not bytes: a node reached through several aliases counts once for each
// visit.
constexpr size_t kMaxValues = 100'000;

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// An empty string fails, so a bare sign or a bare 0x prefix is not taken for a number.
bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Integers of the YAML core schema: decimal with an optional sign, 0o octal,
// 0x hexadecimal. Beyond int64, decimals become doubles.
std::optional<json::Value> yamlInt(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  int base = 10;
  if (s.starts_with("0x")) {
    digits = s.substr(2);
    base = 16;
    if (!allOf(digits, isHex)) return std::nullopt;
  } else if (s.starts_with("0o")) {
    digits = s.substr(2);
    base = 8;
    if (!allOf(digits, isOct)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!allOf(digits, isDec)) return std::nullopt;
  }
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    // Positive values above INT64_MAX that still fit 64 bits stay exact as unsigned integers,
    // 9223372036854775808 for example.
    if (!neg) return u <= static_cast<uint64_t>(INT64_MAX) ? json::Value(static_cast<int64_t>(u)) : json::Value(u);
    // The magnitude of INT64_MIN is one more than INT64_MAX. Negating in unsigned arithmetic
    // avoids signed overflow, so -9223372036854775808 stays an integer, while the next lower
    // number goes on to the double below.
    if (u <= static_cast<uint64_t>(INT64_MAX) + 1) return json::Value(static_cast<int64_t>(0 - u));
  }
  // Hexadecimal and octal have no double fallback; an oversized plain 0x number ends up as text.
  if (base != 10) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (r.ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return json::Value(neg ? -d : d);
}

// Floats of the YAML core schema. Infinities and NaN have no JSON form and
// stay text.
std::optional<json::Value> yamlFloat(std::string_view s) {
  // The pattern is checked by hand first, since from_chars would also accept words such as inf and
  // nan, and would reject a leading plus sign.
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then an optional exponent
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && isDec(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isDec(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < t.size() && isDec(t[i])) ++i;
    // An exponent mark needs digits after it: 1e3 is 1000, but a plain 1e stays text.
    if (i == exp_start) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  std::string text(t);
  if (text.front() == '.') text.insert(0, "0");
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return json::Value(neg ? -d : d);
}

std::optional<bool> yamlBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool yamlNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A plain scalar resolved by the YAML 1.2 core schema; anything else
// (dates included) is a string.
json::Value resolvePlain(const std::string& s) {
  // The order matters: yamlFloat also accepts 42, so integers must be tried before it or they
  // would become doubles.
  if (yamlNull(s)) return json::Value(nullptr);
  if (auto b = yamlBool(s)) return json::Value(*b);
  if (auto i = yamlInt(s)) return *i;
  if (auto f = yamlFloat(s)) return *f;
  return json::Value(s);
}

// Copies a node tree into JSON values. One object serves one document, because values_ accumulates
// over the whole conversion and is what stops alias expansion.
class YamlConverter {
 public:
  // Recursion goes through the sequence case and mapping, each passing depth + 1. An alias inside
  // its own anchor is refused once depth reaches 501; a wide tree of shared nodes is stopped by
  // the count instead. On an error, out may hold a partial value.
  Error convert(const YAML::Node& node, int depth, json::Value& out) {
    if (depth > kMaxDepth) return Error("yaml: front matter nested too deeply");
    if (++values_ > kMaxValues) return Error("yaml: front matter holds too many values (alias expansion?)");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = json::Value(nullptr);
        return {};
      case YAML::NodeType::Scalar:
        return scalar(node, out);
      case YAML::NodeType::Sequence: {
        out = json::Value::MakeArray();
        for (const YAML::Node& item : node) {
          json::Value v;
          if (Error err = convert(item, depth + 1, v)) return err;
          out.push(std::move(v));
        }
        return {};
      }
      case YAML::NodeType::Map:
        return mapping(node, depth, out);
    }
    return Error("yaml: unknown node type");
  }

 private:
  // Works from the tag yaml-cpp reports: a question mark for an untagged plain scalar, an
  // exclamation mark for a quoted one, a full URI for the standard tags.
  static Error scalar(const YAML::Node& node, json::Value& out) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "?" || tag.empty()) {
      out = resolvePlain(text);
      return {};
    }
    if (!tag.starts_with(kYamlTagPrefix)) {  // quoted ("!") or an application tag
      out = json::Value(text);
      return {};
    }
    std::string_view kind = std::string_view(tag).substr(kYamlTagPrefix.size());
    std::optional<json::Value> v;
    if (kind == "int") {
      v = yamlInt(text);
    } else if (kind == "float") {
      v = yamlFloat(text);
      // yamlFloat takes decimals like 3 itself; this catches 0x1F and 0o17, which come out as
      // integers.
      if (!v) v = yamlInt(text);
      if (!v && (text == ".inf" || text == "-.inf" || text == ".nan")) v = json::Value(text);
    } else if (kind == "bool") {
      if (auto b = yamlBool(text)) v = json::Value(*b);
    } else if (kind == "null") {
      if (yamlNull(text)) v = json::Value(nullptr);
    } else {
      v = json::Value(text);  // str, timestamp, binary, ...
    }
    if (!v) {
      // Marks count lines from zero. Text that does not fit its explicit tag is an error, unlike a
      // plain scalar, which falls back to a string.
      YAML::Mark m = node.Mark();
      return Errorf("yaml: line %d: cannot decode %q as !!%s", m.line + 1, text, kind);
    }
    out = std::move(*v);
    return {};
  }

  // Keys keep their written form: 0x1F stays 0x1F and is not turned into 31. Keys do not count
  // towards values_.
  Error key(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) {
      out = "null";
      return {};
    }
    if (!node.IsScalar()) {
      YAML::Mark m = node.Mark();
      return Errorf("yaml: line %d: mapping keys must be scalars", m.line + 1);
    }
    out = node.Scalar();
    return {};
  }

  Error mapping(const YAML::Node& node, int depth, json::Value& out) {
    out = json::Value::MakeObject();
    // Merge keys ("<<: *base") bring members in first, so that the
    // mapping's own keys override them; earlier merged mappings win.
    // (The iterator's pair is a temporary: entries are taken by value.)
    for (const auto& entry : node) {
      const YAML::Node& k = entry.first;
      const YAML::Node& v = entry.second;
      if (!isMergeKey(k)) continue;
      std::vector<YAML::Node> sources;
      if (v.IsMap()) {
        sources.push_back(v);
      } else if (v.IsSequence()) {
        for (const YAML::Node& source : v) sources.push_back(source);
      }
      // Sources are gathered and checked before the first one is merged. An empty list is refused
      // just like a scalar.
      bool all_maps = !sources.empty();
      for (const YAML::Node& source : sources) all_maps = all_maps && source.IsMap();
      if (!all_maps)
        return Errorf("yaml: line %d: map merge requires a mapping or a list of mappings", k.Mark().line + 1);
      for (const YAML::Node& source : sources) {
        json::Value merged;
        // Merged mappings go through convert as well, so merge keys nested in them work and their
        // values count towards the limits.
        if (Error err = convert(source, depth + 1, merged)) return err;
        for (json::Value::Member& m : merged.object())
          if (out.find(m.name) == nullptr) out.set(m.name, std::move(m.value));
      }
    }
    for (const auto& entry : node) {
      if (isMergeKey(entry.first)) continue;
      std::string name;
      if (Error err = key(entry.first, name)) return err;
      json::Value v;
      if (Error err = convert(entry.second, depth + 1, v)) return err;
      out.set(name, std::move(v));
    }
    return {};
  }

  // A quoted << carries a different tag and is therefore an ordinary key.
  static bool isMergeKey(const YAML::Node& k) { return k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<"; }

  size_t values_ = 0;
};

Result<json::Value> decodeYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty block, or one holding nothing but comments, is valid and gives an empty object.
    if (root.IsNull()) return json::Value::MakeObject();
    if (!root.IsMap()) return Error("yaml: front matter must be a mapping of keys to values");
    json::Value out;
    YamlConverter converter;
    if (Error err = converter.convert(root, 0, out)) return err;
    return out;
  } catch (const YAML::Exception& e) {
    // The message already starts with yaml-cpp's own prefix, so none is added. This handler must
    // precede the one for std::exception, its base class.
    return Error(e.what());
  } catch (const std::exception& e) {
    return Errorf("yaml: %s", e.what());
  }
}

// TOML has no aliases, so the tree cannot outgrow the text and no value count is kept. Table
// members come out in toml++'s sorted order, not in document order.
json::Value fromToml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      json::Value obj = json::Value::MakeObject();
      for (auto&& [k, v] : *node.as_table()) obj.set(k.str(), fromToml(v));
      return obj;
    }
    case toml::node_type::array: {
      json::Value arr = json::Value::MakeArray();
      for (const toml::node& v : *node.as_array()) arr.push(fromToml(v));
      return arr;
    }
    case toml::node_type::string:
      return json::Value(node.as_string()->get());
    case toml::node_type::integer:
      return json::Value(node.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      if (std::isfinite(d)) return json::Value(d);
      // JSON has no numbers for these, so they become words; the sign of a NaN is dropped.
      return json::Value(std::isnan(d) ? "nan" : (d < 0 ? "-inf" : "inf"));
    }
    case toml::node_type::boolean:
      return json::Value(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream text;
      node.visit([&](const auto& v) { text << v; });
      return json::Value(text.str());
    }
    case toml::node_type::none:
      break;
  }
  return json::Value(nullptr);
}

Result<json::Value> decodeTOML(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return fromToml(table);
  } catch (const toml::parse_error& e) {
    const toml::source_region& where = e.source();
    return Errorf("toml: line %d, column %d: %s", where.begin.line, where.begin.column, e.description());
  } catch (const std::exception& e) {
    return Errorf("toml: %s", e.what());
  }
}

// The fences of a JSON block are its own outer braces, which the splitter cuts off, so they are
// put back before parsing.
Result<json::Value> decodeJSON(std::string_view text) {
  std::string doc;
  doc.reserve(text.size() + 2);
  doc += '{';
  doc += text;
  doc += '}';
  json::ParseOptions options;
  options.numbers_as_double = true;  // as any decoder into a generic map
  return json::Parse(doc, options);
}

// One format: its opening line after trimming, up to two closing fences and the decoder. An empty
// closer means that there is no second one.
struct Kind {
  std::string_view open;
  std::string_view closers[2];
  Result<json::Value> (*decode)(std::string_view);
};

constexpr Kind kKinds[] = {
    {"---", {"---", "..."}, decodeYAML},
    {"+++", {"+++", {}}, decodeTOML},
    {"{", {"}", {}}, decodeJSON},
};

}  // namespace

// In "---\ntitle: x\n---\nHello" the first line ends at offset 3 and the closing fence starts at
// 13, so the decoder gets offsets 3 to 12 and the body starts at 16 with the line feed.
Result<FrontMatter> ExtractFrontMatter(std::string_view text) {
  FrontMatter out;
  // The first line holding something other than white space, up to its line feed.
  size_t line_start = 0;
  size_t line_end = std::string_view::npos;
  bool seen = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      if (seen) {
        line_end = i;
        break;
      }
      line_start = i + 1;
      ++i;
      continue;
    }
    // Decoded by character, so that white space outside ASCII counts as blank too; an invalid byte
    // counts as content.
    DecodedRune r = DecodeRune(text.substr(i));
    if (!IsSpaceRune(r.rune) || r.invalid) seen = true;
    i += r.size;
  }
  // Without a line feed after the first line there is no room for a closing fence, so a lone ---
  // is body text.
  if (line_end == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  // Trimming lets trailing blanks and the carriage return of a CRLF line pass, while ---- still
  // differs from ---.
  std::string_view first = TrimSpace(text.substr(line_start, line_end - line_start));
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (first == k.open) {
      kind = &k;
      break;
    }
  }
  if (kind == nullptr) {
    out.body = std::string(text);
    return out;
  }

  // The earliest closing fence that begins a line after the opening one.
  size_t close = std::string_view::npos;
  std::string_view fence;
  for (std::string_view closer : kind->closers) {
    if (closer.empty()) continue;
    // No closer begins with a line feed, so at lies past line_end and reading the character before
    // it stays in range.
    for (size_t at = text.find(closer, line_end); at != std::string_view::npos; at = text.find(closer, at + 1)) {
      // Just the start of the line is compared: ----- closes a YAML block and leaves -- in the
      // body, and a } in the first column closes a JSON block even if it ends a nested object.
      if (text[at - 1] != '\n') continue;
      if (at < close) {
        close = at;
        fence = closer;
      }
      break;
    }
  }
  // Once an opening fence is recognised, there is no falling back to plain body text.
  if (close == std::string_view::npos) return Error("unterminated front matter");

  // The opening fence's line feed is included, so the decoder counts the fence as its first line
  // and the metadata starts on the second.
  Result<json::Value> meta = kind->decode(text.substr(line_end, close - line_end));
  if (!meta) return meta.error();
  out.meta = std::move(*meta);
  out.body = std::string(text.substr(close + fence.size()));
  return out;
}

}  // namespace ferni::lib::markdown
