// upper lower title trim trimPrefix trimSuffix replace contains hasPrefix
// hasSuffix split join substr trunc repeat indent quote squote
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/template_funcs/func_args.h"
#include "lib/template_funcs/template_funcs.h"

namespace ferni::lib::tmpl::funcs {
namespace {

// Unicode case tables come from the C library's UTF-8 locale, whatever the
// process locale is; without it only ASCII letters change case.
locale_t utf8Locale() {
  // Created once, on first use, and kept for the life of the process. A failed newlocale leaves a
  // null handle, which is kept too, so callers test for it.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return kLocale;
}

char32_t upperRune(char32_t r) {
  // ASCII is handled without the locale, so it works even when the locale could not be created.
  if (r < 0x80) return static_cast<char32_t>(ToUpperASCII(static_cast<char>(r)));
  locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(ToLowerASCII(static_cast<char>(r)));
  locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

// Letters, digits, underscores and apostrophes belong to a word (so that
// "don't" stays one word).
bool isWordRune(char32_t r) {
  if (r < 0x80) {
    char c = static_cast<char>(r);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '\'';
  }
  // The typographic apostrophe is punctuation to the C library, so it needs its own case to act
  // like the plain one.
  if (r == U'\u2019') return true;
  locale_t loc = utf8Locale();
  return loc && iswalnum_l(static_cast<wint_t>(r), loc);
}

// Maps each rune of s; bytes that are not valid UTF-8 are kept as they are.
template <class F>
std::string mapRunes(std::string_view s, F&& f) {
  std::string out;
  // Only an estimate: a changed case can take more or fewer bytes in UTF-8.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.invalid) out.append(s.substr(0, d.size));
    else AppendRune(out, f(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

// Byte offsets of the rune boundaries of s: 0, ..., s.size().
std::vector<size_t> runeOffsets(std::string_view s) {
  std::vector<size_t> offsets;
  // Entry k is the byte where rune k starts, and the closing entry is the text's length, so the
  // rune count is size() - 1. "aé" gives 0, 1, 3, and an empty text gives just 0.
  offsets.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    offsets.push_back(i);
    i += DecodeRune(s.substr(i)).size;
  }
  offsets.push_back(s.size());
  return offsets;
}

// A function of one text argument giving text.
void addTextMap(FuncMap& m, std::string name, std::string (*f)(std::string_view)) {
  // The closure stays in m after this function returns, so it holds its own copies of name and f.
  m[name] = [name, f](Args args) -> Result<Value> {
    if (Error e = checkArgCount(name, args, 1, 1)) return e;
    Result<std::string> s = stringArg(name, args[0]);
    if (!s.ok()) return s.error();
    return Value(f(*s));
  };
}

// A function of two text arguments (the subject last).
template <class F>
void addTextPair(FuncMap& m, std::string name, F f) {
  m[name] = [name, f](Args args) -> Result<Value> {
    if (Error e = checkArgCount(name, args, 2, 2)) return e;
    Result<std::string> a = stringArg(name, args[0]);
    if (!a.ok()) return a.error();
    Result<std::string> s = stringArg(name, args[1]);
    if (!s.ok()) return s.error();
    return Value(f(*a, *s));
  };
}

// A function of a count and a text (the subject last).
template <class F>
void addCountText(FuncMap& m, std::string name, F f) {
  m[name] = [name, f](Args args) -> Result<Value> {
    if (Error e = checkArgCount(name, args, 2, 2)) return e;
    Result<int64_t> n = intArg(name, args[0]);
    if (!n.ok()) return n.error();
    Result<std::string> s = stringArg(name, args[1]);
    if (!s.ok()) return s.error();
    // Here f returns a Result itself, because a count can be refused or the text it asks for be
    // too large.
    return f(*n, *s);
  };
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool at_start = true;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.invalid) {
      out.append(s.substr(0, d.size));
      at_start = true;
    } else {
      AppendRune(out, at_start ? upperRune(d.rune) : d.rune);
      // Only the first rune of a word is changed and the rest keep their case: "don't sTOP"
      // becomes "Don't STOP". A byte that is not valid UTF-8 ends a word as well.
      at_start = !isWordRune(d.rune);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Occurrences of old_s in s, counted as Replace replaces them.
size_t countOccurrences(std::string_view s, std::string_view old_s) {
  // An empty old_s matches before each rune and at the end, so "abc" has 4 matches.
  if (old_s.empty()) return RuneCount(s) + 1;
  size_t n = 0;
  // The search resumes after the whole match, so matches do not overlap: "aa" occurs twice in
  // "aaaa".
  for (size_t i = s.find(old_s); i != std::string_view::npos; i = s.find(old_s, i + old_s.size())) n++;
  return n;
}

Result<Value> replace(Args args) {
  if (Error e = checkArgCount("replace", args, 3, 3)) return e;
  std::string parts[3];
  for (size_t i = 0; i < 3; i++) {
    Result<std::string> s = stringArg("replace", args[i]);
    if (!s.ok()) return s.error();
    parts[i] = std::move(*s);
  }
  const std::string& old_s = parts[0];
  const std::string& new_s = parts[1];
  const std::string& s = parts[2];
  // Only a replacement longer than the text it replaces can make the result grow, so the counting
  // is skipped otherwise.
  if (new_s.size() > old_s.size()) {
    size_t growth = new_s.size() - old_s.size();
    size_t count = countOccurrences(s, old_s);
    // Dividing the remaining room by count avoids a product growth * count that could overflow.
    // The min keeps the subtraction from wrapping when s is already above the limit.
    if (count > 0 && growth > (kMaxFuncResultBytes - std::min(s.size(), kMaxFuncResultBytes)) / count)
      return checkResultBytes("replace", std::numeric_limits<size_t>::max());
  }
  return Value(ReplaceAll(s, old_s, new_s));
}

Result<Value> split(Args args) {
  if (Error e = checkArgCount("split", args, 2, 2)) return e;
  Result<std::string> sep = stringArg("split", args[0]);
  if (!sep.ok()) return sep.error();
  Result<std::string> s = stringArg("split", args[1]);
  if (!s.ok()) return s.error();
  // The pieces are counted before any are built: an empty separator gives one per rune, any other
  // gives one more than its occurrences, so "a,b" split at "," has 2.
  size_t pieces = sep->empty() ? RuneCount(*s) : countOccurrences(*s, *sep) + 1;
  if (Error e = checkListLen("split", pieces)) return e;
  Map out;
  size_t i = 0;
  // The result is a map, not a list: "a,b" gives _0 = a and _1 = b. Keys compare as text, so _10
  // sorts before _2.
  for (std::string_view part : Split(*s, *sep)) out.emplace("_" + std::to_string(i++), Value(part));
  return Value(std::move(out));
}

Result<Value> join(Args args) {
  if (Error e = checkArgCount("join", args, 2, 2)) return e;
  Result<std::string> sep = stringArg("join", args[0]);
  if (!sep.ok()) return sep.error();
  const Value& list = args[1];
  if (list.kind() != Value::Kind::kList) {
    // A single text joins to itself.
    if (list.kind() == Value::Kind::kMap || list.kind() == Value::Kind::kFunction)
      return Errorf("join: expected a list, got %s", list.TypeName());
    // The separator plays no part here, and nil gives "".
    return stringArg("join", list).valueOr("");
  }
  std::string out;
  // A flag rather than out.empty(), because empty elements count: joining "" and "a" with "," must
  // give ",a".
  bool first = true;
  for (const Value& v : list.list()) {
    if (v.isNil()) continue;  // a missing element adds nothing, not even a separator
    Result<std::string> s = stringArg("join", v);
    if (!s.ok()) return s.error();
    // The size is checked before appending, so out itself stays within the limit.
    size_t need = out.size() + (first ? 0 : sep->size()) + s->size();
    if (Error e = checkResultBytes("join", need)) return e;
    if (!first) out += *sep;
    first = false;
    out += *s;
  }
  return Value(std::move(out));
}

Result<Value> substr(Args args) {
  if (Error e = checkArgCount("substr", args, 3, 3)) return e;
  Result<int64_t> start = intArg("substr", args[0]);
  if (!start.ok()) return start.error();
  Result<int64_t> end = intArg("substr", args[1]);
  if (!end.ok()) return end.error();
  Result<std::string> s = stringArg("substr", args[2]);
  if (!s.ok()) return s.error();
  std::vector<size_t> offsets = runeOffsets(*s);
  const int64_t runes = static_cast<int64_t>(offsets.size() - 1);
  // Counted in characters; a negative start means the beginning, a negative
  // or too large end the end of the text.
  int64_t from = std::clamp<int64_t>(*start, 0, runes);
  int64_t to = *end < 0 || *end > runes ? runes : *end;
  // Covers a start at or past the end, which would otherwise give a negative length below. For 1,
  // 3 and "héllo" the offsets are 0, 1, 3, 4, 5, 6, so bytes 1 up to 4 give "él".
  if (from >= to) return Value("");
  return Value(std::string_view(*s).substr(offsets[from], offsets[to] - offsets[from]));
}

Result<Value> trunc(int64_t n, const std::string& s) {
  std::vector<size_t> offsets = runeOffsets(s);
  const int64_t runes = static_cast<int64_t>(offsets.size() - 1);
  if (n >= 0) {
    // This also keeps n a valid index into offsets.
    if (n >= runes) return Value(s);
    return Value(std::string_view(s).substr(0, offsets[n]));
  }
  // A negative count keeps the tail.
  if (n == std::numeric_limits<int64_t>::min() || -n >= runes) return Value(s);
  // Here -n is less than runes, so the index is at least 1: -2 on "héllo" reads offsets[3] = 4 and
  // gives "lo". The smallest int64 was caught first, since negating it overflows.
  return Value(std::string_view(s).substr(offsets[runes + n]));
}

Result<Value> repeat(int64_t n, const std::string& s) {
  if (n < 0) return Errorf("repeat: negative count %d", n);
  if (!s.empty() && static_cast<uint64_t>(n) > kMaxFuncResultBytes / s.size())
    return checkResultBytes("repeat", std::numeric_limits<size_t>::max());
  // An empty text skips the size check above, which would divide by zero, so its count is set to 0
  // to keep a huge n from costing anything.
  return Value(Repeat(s, s.empty() ? 0 : static_cast<size_t>(n)));
}

// Puts n spaces before every line, the first one included.
Result<Value> indent(int64_t n, const std::string& s) {
  if (n < 0) return Errorf("indent: negative count %d", n);
  // A trailing newline opens one more line, which is padded too: indent 2 of "a\n" gives "  a\n
  // ". The count is at least 1, so the division below is sound.
  size_t lines = 1 + static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  if (static_cast<uint64_t>(n) > (kMaxFuncResultBytes - std::min(s.size(), kMaxFuncResultBytes)) / lines)
    return checkResultBytes("indent", std::numeric_limits<size_t>::max());
  std::string pad(static_cast<size_t>(n), ' ');
  std::string out;
  out.reserve(s.size() + pad.size() * lines);
  out += pad;
  for (char c : s) {
    out += c;
    if (c == '\n') out += pad;
  }
  return Value(std::move(out));
}

// Each non-nil argument quoted, separated by spaces.
Result<Value> quoteAll(std::string_view fn, Args args, bool single) {
  std::string out;
  for (const Value& v : args) {
    if (v.isNil()) continue;
    Result<std::string> s = stringArg(fn, v);
    if (!s.ok()) return s.error();
    // Testing out is enough here, unlike in join, because even an empty element has already added
    // its two quotes.
    if (!out.empty()) out += ' ';
    if (single) {
      out += '\'';
      out += *s;
      out += '\'';
    } else {
      AppendQuote(out, *s);
    }
    if (Error e = checkResultBytes(fn, out.size())) return e;
  }
  return Value(std::move(out));
}

}  // namespace

void addStringFuncs(FuncMap& m) {
  addTextMap(m, "upper", [](std::string_view s) { return mapRunes(s, upperRune); });
  addTextMap(m, "lower", [](std::string_view s) { return mapRunes(s, lowerRune); });
  addTextMap(m, "title", title);
  addTextMap(m, "trim", [](std::string_view s) { return std::string(TrimSpace(s)); });
  // These functions receive the affix or search text first and the subject second, while the
  // helpers they call take the subject first, hence the swap: trimPrefix "v" "v1.2" gives "1.2".
  addTextPair(m, "trimPrefix", [](const std::string& p, const std::string& s) { return Value(TrimPrefix(s, p)); });
  addTextPair(m, "trimSuffix", [](const std::string& p, const std::string& s) { return Value(TrimSuffix(s, p)); });
  addTextPair(m, "contains", [](const std::string& sub, const std::string& s) { return Value(Contains(s, sub)); });
  addTextPair(m, "hasPrefix", [](const std::string& p, const std::string& s) { return Value(HasPrefix(s, p)); });
  addTextPair(m, "hasSuffix", [](const std::string& p, const std::string& s) { return Value(HasSuffix(s, p)); });
  m["replace"] = replace;
  m["split"] = split;
  m["join"] = join;
  m["substr"] = substr;
  addCountText(m, "trunc", trunc);
  addCountText(m, "repeat", repeat);
  addCountText(m, "indent", indent);
  m["quote"] = [](Args args) { return quoteAll("quote", args, false); };
  m["squote"] = [](Args args) { return quoteAll("squote", args, true); };
}

}  // namespace ferni::lib::tmpl::funcs
