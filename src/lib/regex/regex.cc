#include "lib/regex/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace ferni::lib::regex {

struct Regex::Impl {
  Impl(std::string src, std::string_view rewritten, const RE2::Options& options)
      : source(std::move(src)), re(re2::StringPiece(rewritten.data(), rewritten.size()), options) {}

  std::string source;
  RE2 re;
  int num_subexp = 0;
  std::vector<std::string> names;  // by group index; [0] is the whole match
};

namespace {

// Offsets of a match are kept on the stack for up to this many groups.
constexpr int kInlineGroups = 16;

// The engine of this system spells named groups (?P<name>...) only; the
// shorter (?<name>...) is rewritten to it. Escapes, \Q...\E literals and
// character classes are skipped so that only real group openings change.
// `inserted` receives the offsets, in the result, of the added 'P's.
std::string rewriteNamedGroups(std::string_view p, std::vector<size_t>& inserted) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (!in_class && p.substr(i, 2) == "\\Q") {
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
      } else {
        out.append(p.substr(i, 2));
        i += 2;
      }
      continue;
    }
    if (in_class) {
      if (p.substr(i, 2) == "[:") {
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out.push_back(c);
      i++;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      i++;
      if (i < p.size() && p[i] == '^') out.push_back(p[i++]);
      if (i < p.size() && p[i] == ']') out.push_back(p[i++]);  // a leading ] is a literal
      continue;
    }
    if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out.append("(?");
      inserted.push_back(out.size());
      out.append("P<");
      i += 3;
      continue;
    }
    out.push_back(c);
    i++;
  }
  return out;
}

// The part of the original pattern that `arg`, a piece of the rewritten
// pattern, came from.
std::string originalPiece(std::string_view arg, std::string_view pattern, std::string_view rewritten,
                          const std::vector<size_t>& inserted) {
  if (inserted.empty()) return std::string(arg);
  size_t start = rewritten.find(arg);
  if (start == std::string_view::npos) return std::string(arg);
  auto toOriginal = [&](size_t r) {
    return r - static_cast<size_t>(std::lower_bound(inserted.begin(), inserted.end(), r) - inserted.begin());
  };
  size_t from = toOriginal(start), to = toOriginal(start + arg.size());
  return std::string(pattern.substr(from, to - from));
}

std::string_view errorCodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "internal error";
  }
}

bool isASCIINameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the run of letters, digits and underscores that starts s.
size_t nameLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isASCIINameByte(static_cast<unsigned char>(s[i]))) i++;
  if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) {
    // Letters and digits of any script count too; the engine knows them.
    static const RE2 kNameRunes("[\\p{L}\\p{Nd}_]+", RE2::Quiet);
    re2::StringPiece rest(s.data() + i, s.size() - i), m;
    if (kNameRunes.Match(rest, 0, rest.size(), RE2::ANCHOR_START, &m, 1)) i += m.size();
  }
  return i;
}

// A $ reference at the start of tmpl (just after the $): a name or number,
// bare or in braces.
struct Reference {
  std::string_view name;
  int num = -1;  // the group number when name is a number without leading zeros
  std::string_view rest;
};

bool extractReference(std::string_view tmpl, Reference& ref) {
  bool brace = !tmpl.empty() && tmpl[0] == '{';
  if (brace) tmpl.remove_prefix(1);
  size_t n = nameLength(tmpl);
  if (n == 0) return false;
  ref.name = tmpl.substr(0, n);
  if (brace) {
    if (n >= tmpl.size() || tmpl[n] != '}') return false;
    n++;
  }
  ref.rest = tmpl.substr(n);
  ref.num = 0;
  for (char c : ref.name) {
    if (c < '0' || c > '9' || ref.num >= 100000000) {
      ref.num = -1;
      break;
    }
    ref.num = ref.num * 10 + (c - '0');
  }
  if (ref.name.size() > 1 && ref.name[0] == '0') ref.num = -1;
  return true;
}

// Bytes of the rune at s[pos], at least 1; 0 at the end.
size_t runeWidthAt(std::string_view s, size_t pos) {
  return pos < s.size() ? DecodeRune(s.substr(pos)).size : 0;
}

// Room for the offsets of one match: on the stack for few groups.
class MatchBuffer {
 public:
  explicit MatchBuffer(int groups) {
    if (groups > kInlineGroups) heap_.resize(2 * static_cast<size_t>(groups));
  }
  ptrdiff_t* data() { return heap_.empty() ? inline_ : heap_.data(); }

 private:
  ptrdiff_t inline_[2 * kInlineGroups];
  std::vector<ptrdiff_t> heap_;
};

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  std::vector<size_t> inserted;
  std::string rewritten = rewriteNamedGroups(pattern, inserted);
  RE2::Options options;
  options.set_log_errors(false);
  auto impl = std::make_shared<Impl>(std::string(pattern), rewritten, options);
  if (!impl->re.ok()) {
    RE2::ErrorCode code = impl->re.error_code();
    std::string arg = code == RE2::ErrorPatternTooLarge
                          ? std::string(pattern)
                          : originalPiece(impl->re.error_arg(), pattern, rewritten, inserted);
    return Errorf("error parsing regexp: %s: `%s`", errorCodeText(code), arg);
  }
  impl->num_subexp = impl->re.NumberOfCapturingGroups();
  impl->names.resize(static_cast<size_t>(impl->num_subexp) + 1);
  for (const auto& [index, name] : impl->re.CapturingGroupNames()) impl->names[static_cast<size_t>(index)] = name;
  return Regex(std::move(impl));
}

Regex Regex::MustCompile(std::string_view pattern) {
  Result<Regex> re = Compile(pattern);
  if (!re.ok()) {
    std::fprintf(stderr, "Regex::MustCompile: %s\n", re.error().message().c_str());
    std::abort();
  }
  return std::move(re).value();
}

const Regex::Impl& Regex::impl() const {
  if (!impl_) {
    std::fprintf(stderr, "use of an empty Regex\n");
    std::abort();
  }
  return *impl_;
}

const std::string& Regex::String() const { return impl().source; }
int Regex::NumSubexp() const { return impl().num_subexp; }
const std::vector<std::string>& Regex::SubexpNames() const { return impl().names; }

int Regex::SubexpIndex(std::string_view name) const {
  if (name.empty()) return -1;
  const auto& names = impl().names;
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool Regex::matchAt(std::string_view text, size_t pos, int groups, ptrdiff_t* match) const {
  // A null text would make an empty group indistinguishable from a missing one.
  if (text.data() == nullptr) text = std::string_view("", 0);
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece inline_subs[kInlineGroups];
  std::vector<re2::StringPiece> heap_subs;
  re2::StringPiece* subs = inline_subs;
  if (groups > kInlineGroups) {
    heap_subs.resize(static_cast<size_t>(groups));
    subs = heap_subs.data();
  }
  if (!impl().re.Match(input, pos, text.size(), RE2::UNANCHORED, subs, groups)) return false;
  for (int g = 0; g < groups; g++) {
    if (subs[g].data() == nullptr) {
      match[2 * g] = match[2 * g + 1] = -1;
    } else {
      match[2 * g] = subs[g].data() - text.data();
      match[2 * g + 1] = match[2 * g] + static_cast<ptrdiff_t>(subs[g].size());
    }
  }
  return true;
}

bool Regex::MatchString(std::string_view s) const {
  if (s.data() == nullptr) s = std::string_view("", 0);
  return impl().re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, nullptr, 0);
}

std::vector<ptrdiff_t> Regex::FindStringSubmatchIndex(std::string_view s) const {
  int groups = impl().num_subexp + 1;
  std::vector<ptrdiff_t> match(2 * static_cast<size_t>(groups));
  if (!matchAt(s, 0, groups, match.data())) match.clear();
  return match;
}

std::optional<std::vector<std::string>> Regex::FindStringSubmatch(std::string_view s) const {
  int groups = impl().num_subexp + 1;
  MatchBuffer buf(groups);
  ptrdiff_t* m = buf.data();
  if (!matchAt(s, 0, groups, m)) return std::nullopt;
  std::vector<std::string> out(static_cast<size_t>(groups));
  for (int g = 0; g < groups; g++) {
    if (m[2 * g] >= 0) out[static_cast<size_t>(g)].assign(s.substr(m[2 * g], m[2 * g + 1] - m[2 * g]));
  }
  return out;
}

std::vector<std::string> Regex::FindAllString(std::string_view s, int n) const {
  std::vector<std::string> out;
  ptrdiff_t m[2];
  ptrdiff_t prev_end = -1;
  size_t pos = 0;
  while ((n < 0 || static_cast<int>(out.size()) < n) && pos <= s.size()) {
    if (!matchAt(s, pos, 1, m)) break;
    bool accept = true;
    if (m[1] == static_cast<ptrdiff_t>(pos)) {
      // An empty match: never right after the previous match; step one rune.
      if (m[0] == prev_end) accept = false;
      size_t width = runeWidthAt(s, pos);
      pos = width > 0 ? pos + width : s.size() + 1;
    } else {
      pos = static_cast<size_t>(m[1]);
    }
    prev_end = m[1];
    if (accept) out.emplace_back(s.substr(m[0], m[1] - m[0]));
  }
  return out;
}

template <class Append>
std::string Regex::replaceAll(std::string_view src, int groups, Append&& append) const {
  std::string out;
  MatchBuffer buf(groups);
  ptrdiff_t* m = buf.data();
  size_t last_match_end = 0, search_pos = 0;
  while (search_pos <= src.size()) {
    if (!matchAt(src, search_pos, groups, m)) break;
    size_t start = static_cast<size_t>(m[0]), end = static_cast<size_t>(m[1]);
    out.append(src.substr(last_match_end, start - last_match_end));
    // An empty match right after a match is not replaced: a pattern that
    // matches both empty and non-empty text would otherwise replace twice.
    if (end > last_match_end || start == 0) append(out, std::span<const ptrdiff_t>(m, 2 * static_cast<size_t>(groups)));
    last_match_end = end;
    size_t width = runeWidthAt(src, search_pos);
    if (search_pos + width > end) {
      search_pos += width;
    } else if (search_pos + 1 > end) {
      search_pos++;  // only at the end of the text, where width is 0
    } else {
      search_pos = end;
    }
  }
  out.append(src.substr(last_match_end));
  return out;
}

std::string Regex::ReplaceAllString(std::string_view src, std::string_view repl) const {
  // Without a $ in repl, the groups are not needed, which matches faster.
  int groups = repl.find('$') == std::string_view::npos ? 1 : impl().num_subexp + 1;
  return replaceAll(src, groups, [&](std::string& out, std::span<const ptrdiff_t> m) { Expand(out, repl, src, m); });
}

std::string Regex::ReplaceAllLiteralString(std::string_view src, std::string_view repl) const {
  return replaceAll(src, 1, [&](std::string& out, std::span<const ptrdiff_t>) { out.append(repl); });
}

void Regex::Expand(std::string& dst, std::string_view tmpl, std::string_view src,
                   std::span<const ptrdiff_t> match) const {
  auto appendGroup = [&](size_t g) {
    if (2 * g + 1 >= match.size() || match[2 * g] < 0) return false;
    dst.append(src.substr(static_cast<size_t>(match[2 * g]), static_cast<size_t>(match[2 * g + 1] - match[2 * g])));
    return true;
  };
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    Reference ref;
    if (!extractReference(tmpl, ref)) {
      dst.push_back('$');  // not a reference: the $ stays as it is
      continue;
    }
    tmpl = ref.rest;
    if (ref.num >= 0) {
      appendGroup(static_cast<size_t>(ref.num));
    } else {
      // The first group of that name that took part.
      const auto& names = impl().names;
      for (size_t g = 0; g < names.size(); g++) {
        if (names[g] == ref.name && appendGroup(g)) break;
      }
    }
  }
  dst.append(tmpl);
}

std::string QuoteMeta(std::string_view text) {
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace ferni::lib::regex
