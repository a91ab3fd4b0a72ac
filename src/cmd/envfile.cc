#include "cmd/envfile.h"

#include <cstdlib>

#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace ferni::cmd {

namespace {

// Environment files are small; this only bounds what a mistaken path can cost.
constexpr size_t kMaxEnvFileSize = 64 << 20;

// The lines of a text, each without its line feed and without one carriage
// return before it.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // False at the end of the input.
  lib::Result<bool> next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++number_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxEnvFileLine)
      return lib::Errorf("line %d is too long (more than %d bytes)", number_, kMaxEnvFileLine);
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int number_ = 0;
};

// Fails for a key that cannot name an environment variable: a blank or a
// control character (a NUL would even cut the name short) makes a variable
// that no one can refer to.
lib::Error checkKey(std::string_view key, int line) {
  if (key.empty()) return lib::Errorf("missing or empty key on line %d", line);
  for (std::string_view rest = key; !rest.empty();) {
    lib::DecodedRune r = lib::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (r.invalid) continue;
    if (lib::IsSpaceRune(r.rune)) return lib::Errorf("invalid key on line %d: contains whitespace: %s", line, key);
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune < 0xa0))
      return lib::Errorf("invalid key on line %d: contains a control character: %q", line, key);
  }
  return {};
}

// The position of the first quote character q in s at or after from that no
// backslash precedes, or npos.
size_t closingQuote(std::string_view s, size_t from, char q) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == q) {
      ++i;
      continue;
    }
    if (s[i] == q) return i;
  }
  return std::string_view::npos;
}

// A quoted value starting at value[0]; reads further lines while the quote
// stays open.
lib::Result<std::string> quotedValue(std::string_view value, LineReader& lines) {
  const int first_line = lines.number();
  const char q = value[0];
  std::string_view current = value.substr(1);
  std::string raw;
  bool joined = false;
  while (true) {
    size_t close = closingQuote(current, 0, q);
    if (close != std::string_view::npos) {
      raw.append(current.substr(0, close));
      std::string_view rest = lib::TrimLeft(current.substr(close + 1), " \t");
      if (!rest.empty() && rest[0] != '#')
        return lib::Errorf("invalid value on line %d: unexpected text after the closing quote: '%s'", lines.number(),
                           rest);
      break;
    }
    raw.append(current);
    std::string_view next;
    lib::Result<bool> more = lines.next(next);
    if (!more) return more.error();
    if (!*more) return lib::Errorf("unterminated quoted value on line %d", first_line);
    raw.push_back('\n');
    current = next;
    joined = true;
  }
  if (!joined) return raw;
  const char escaped[] = {'\\', q, '\0'};
  return lib::ReplaceAll(raw, escaped, std::string(1, q));
}

}  // namespace

lib::Result<std::map<std::string, std::string>> parseEnvFile(std::string_view text) {
  std::map<std::string, std::string> vars;
  LineReader lines(text);
  std::string_view raw_line;
  while (true) {
    lib::Result<bool> more = lines.next(raw_line);
    if (!more) return more.error();
    if (!*more) break;
    const int n = lines.number();
    std::string_view line = lib::TrimSpace(raw_line);
    if (line.empty() || line[0] == '#') continue;

    auto [key, value, found] = lib::Cut(line, "=");
    if (!found) return lib::Errorf("can't parse line %d; line should be in KEY=VALUE format", n);
    key = lib::TrimPrefix(key, "export ");
    if (lib::Error err = checkKey(key, n)) return err;
    if (!value.empty() && (value[0] == ' ' || value[0] == '\t'))
      return lib::Errorf("invalid value on line %d: whitespace before value: '%s'", n, value);

    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      lib::Result<std::string> v = quotedValue(value, lines);
      if (!v) return v.error();
      vars[std::string(key)] = std::move(*v);
      continue;
    }
    size_t hash = value.find('#');
    if (hash != std::string_view::npos) value = lib::TrimRight(value.substr(0, hash), " \t");
    vars[std::string(key)] = std::string(value);
  }
  return vars;
}

lib::Error loadEnvFromFile(const std::string& path) {
  lib::Result<std::string> text = lib::ReadFile(path, kMaxEnvFileSize);
  if (!text) return lib::Errorf("reading environment file: %v", text.error());
  lib::Result<std::map<std::string, std::string>> vars = parseEnvFile(*text);
  if (!vars) return lib::Errorf("parsing environment file: %v", vars.error());
  for (const auto& [name, value] : *vars) {
    if (std::getenv(name.c_str())) continue;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
      return lib::Errorf("setting environment variables: %v", lib::SysErrorFromErrno("setenv", name));
  }
  recomputeDirectories();
  return {};
}

}  // namespace ferni::cmd
