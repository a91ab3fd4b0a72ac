#include <charconv>
#include <string>

#include "lib/base/strconv.h"
#include "lib/time/duration.h"

namespace ferni::lib {

namespace {

constexpr std::string_view kTargetType = "int64";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

// 'x' as the JSON decoder names a character in its syntax errors.
std::string quoteChar(char ch) {
  if (ch == '\'') return "'\\''";
  if (ch == '"') return "'\"'";
  const auto c = static_cast<unsigned char>(ch);
  std::string rune;
  if (c < 0x80) {
    rune.push_back(ch);
  } else {  // a lone byte names the rune of the same number
    rune.push_back(static_cast<char>(0xC0 | (c >> 6)));
    rune.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error invalidChar(char c, std::string_view context) {
  return Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

Error cannotUnmarshal(std::string_view what) {
  return Error("json: cannot unmarshal " + std::string(what) + " into value of type " + std::string(kTargetType));
}

// Checks that `s` (already trimmed) is exactly the literal `word`.
Error expectLiteral(std::string_view s, std::string_view word) {
  for (size_t i = 0; i < word.size(); i++) {
    if (i >= s.size()) return unexpectedEnd();
    if (s[i] != word[i]) {
      return invalidChar(s[i], "in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
    }
  }
  if (s.size() > word.size()) return invalidChar(s[word.size()], "after top-level value");
  return {};
}

// Length of the JSON number at the start of s; sets *err when the grammar
// breaks inside it. *integral tells whether it has neither fraction nor
// exponent.
size_t scanNumber(std::string_view s, bool* integral, Error* err) {
  size_t i = 0;
  *integral = true;
  if (s[i] == '-') {
    i++;
    if (i == s.size()) return (*err = unexpectedEnd(), i);
    if (!isDigit(s[i])) return (*err = invalidChar(s[i], "in numeric literal"), i);
  }
  if (s[i] == '0') {
    i++;
  } else {
    while (i < s.size() && isDigit(s[i])) i++;
  }
  if (i < s.size() && s[i] == '.') {
    *integral = false;
    i++;
    if (i == s.size()) return (*err = unexpectedEnd(), i);
    if (!isDigit(s[i])) return (*err = invalidChar(s[i], "after decimal point in numeric literal"), i);
    while (i < s.size() && isDigit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    *integral = false;
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i == s.size()) return (*err = unexpectedEnd(), i);
    if (!isDigit(s[i])) return (*err = invalidChar(s[i], "in exponent of numeric literal"), i);
    while (i < s.size() && isDigit(s[i])) i++;
  }
  return i;
}

// Decodes one JSON value that must be an integer count of nanoseconds; null
// decodes to zero.
Result<int64_t> decodeNanoseconds(std::string_view raw) {
  while (!raw.empty() && isJSONSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isJSONSpace(raw.back())) raw.remove_suffix(1);
  if (raw.empty()) return unexpectedEnd();
  switch (raw.front()) {
    case 'n':
      if (Error err = expectLiteral(raw, "null")) return err;
      return int64_t{0};
    case 't':
      if (Error err = expectLiteral(raw, "true")) return err;
      return cannotUnmarshal("bool");
    case 'f':
      if (Error err = expectLiteral(raw, "false")) return err;
      return cannotUnmarshal("bool");
    case '"':  // unquoted above only when white space surrounds it
      if (raw.size() >= 2 && raw.back() == '"') return cannotUnmarshal("string");
      return unexpectedEnd();
    case '{':
      return cannotUnmarshal("object");
    case '[':
      return cannotUnmarshal("array");
    default:
      break;
  }
  if (raw.front() != '-' && !isDigit(raw.front())) return invalidChar(raw.front(), "looking for beginning of value");

  bool integral = true;
  Error err;
  const size_t n = scanNumber(raw, &integral, &err);
  if (err) return err;
  if (n < raw.size()) return invalidChar(raw[n], "after top-level value");
  int64_t value = 0;
  if (integral) {
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (ec == std::errc() && end == raw.data() + raw.size()) return value;
  }
  return cannotUnmarshal("number " + std::string(raw));
}

}  // namespace

Error Duration::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) return unexpectedEnd();
  if (raw.front() == '"' && raw.back() == '"') {
    // Every quote at either end goes.
    while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
    Result<Duration> parsed = ParseDuration(raw);
    *this = parsed.valueOr(Duration());
    return parsed.ok() ? Error() : parsed.error();
  }
  Result<int64_t> ns = decodeNanoseconds(raw);
  *this = Duration(ns.valueOr(0));
  return ns.ok() ? Error() : ns.error();
}

void Duration::MarshalJSON(std::string& out) const {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ns_);
  (void)ec;  // 24 bytes hold any int64
  out.append(buf, end);
}

}  // namespace ferni::lib
