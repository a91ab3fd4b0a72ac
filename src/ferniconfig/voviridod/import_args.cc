/*
 * Replaces argument placeholders inside a token's text and works out the argument range of a token
 * that is one variadic placeholder. replaceArgs hands placeholder keys to lookupArg through a
 * Replacer, and lookupArg tries the dotted form before the bracketed one. parseVariadic only
 * computes bounds: the caller emits the tokens, and passes the text on to replaceArgs when no
 * range is found. A bad index leads to a warning, not to an error.
 */
#include "ferniconfig/voviridod/import_args.h"

#include <optional>

#include "ferni/replacer.h"
#include "ferniconfig/voviridod/log.h"
#include "lib/base/strconv.h"
#include "lib/regex/regex.h"

namespace ferni::ferniconfig::voviridod {
namespace {

const lib::regex::Regex& deprecatedArgPattern() {
  static const lib::regex::Regex re = lib::regex::Regex::MustCompile(R"(args\.(.+))");
  return re;
}

const lib::regex::Regex& argPattern() {
  static const lib::regex::Regex re = lib::regex::Regex::MustCompile(R"(args\[(.+)])");
  return re;
}

void warn(const std::string& message) { logWarning("voviridod", message); }

std::optional<int64_t> parseIndex(std::string_view s) {
  auto n = lib::ParseInt(s, 10, 64);
  if (!n.ok()) return std::nullopt;
  return *n;
}

// The capture of re when it matches the whole key.
std::optional<std::string_view> wholeMatch(const lib::regex::Regex& re, std::string_view key, bool& matched) {
  // m holds byte offsets: m[0] and m[1] bound the whole match, m[2] and m[3] its first group. The
  // patterns are not anchored, so in "x.args.0" the search succeeds at offset 2: matched becomes
  // true, yet nothing is captured.
  std::vector<ptrdiff_t> m = re.FindStringSubmatchIndex(key);
  matched = !m.empty();
  if (!matched || m[0] != 0 || m[1] != static_cast<ptrdiff_t>(key.size())) return std::nullopt;
  return key.substr(static_cast<size_t>(m[2]), static_cast<size_t>(m[3] - m[2]));
}

// The value of one placeholder key, or nothing when it stays as written.
std::optional<std::string> lookupArg(std::string_view key, std::span<const std::string> args) {
  const std::string count = std::to_string(args.size());
  bool matched = false;
  auto captured = wholeMatch(deprecatedArgPattern(), key, matched);
  if (matched) {
    // A key with the dotted form only somewhere inside it ends here, without a warning and without
    // a try at the bracketed pattern.
    if (!captured) return std::nullopt;
    std::string cap(*captured);
    auto index = parseIndex(cap);
    if (!index) {
      warn("Placeholder {args." + cap + "} has an invalid index");
      return std::nullopt;
    }
    if (*index < 0 || static_cast<uint64_t>(*index) >= args.size()) {
      warn("Placeholder {args." + cap + "} index is out of bounds, only " + count + " argument(s) exist");
      return std::nullopt;
    }
    warn("Placeholder {args." + cap + "} deprecated, use {args[" + cap + "]} instead");
    return args[static_cast<size_t>(*index)];
  }
  captured = wholeMatch(argPattern(), key, matched);
  if (!matched || !captured) return std::nullopt;
  std::string cap(*captured);
  // A colon arrives here when a range is part of a longer text or was refused by parseVariadic.
  // One string cannot stand for several tokens, so the placeholder stays.
  if (cap.find(':') != std::string::npos) {
    warn("Variadic placeholder {args[" + cap + "]} must be a token on its own");
    return std::nullopt;
  }
  auto index = parseIndex(cap);
  if (!index) {
    warn("Placeholder {args[" + cap + "]} has an invalid index");
    return std::nullopt;
  }
  if (*index < 0 || static_cast<uint64_t>(*index) >= args.size()) {
    warn("Placeholder {args[" + cap + "]} index is out of bounds, only " + count + " argument(s) exist");
    return std::nullopt;
  }
  return args[static_cast<size_t>(*index)];
}

}  // namespace

std::string replaceArgs(std::string_view text, std::span<const std::string> args) {
  if (text.find_first_of("{}") == std::string_view::npos) return std::string(text);
  // The replacer's own substitution, over a provider of the arguments only;
  // unusable placeholders stay as written.
  Replacer repl(kEmptyReplacer);
  repl.Map([args](std::string_view key) -> std::optional<PlaceholderValue> {
    std::optional<std::string> value = lookupArg(key, args);
    // An empty result marks the key as unknown, and ReplaceKnown then keeps the placeholder in the
    // text.
    if (!value) return std::nullopt;
    return PlaceholderValue(std::move(*value));
  });
  return repl.ReplaceKnown(text, "");
}

VariadicRange parseVariadic(const Token& token, size_t arg_count) {
  const std::string& text = token.text;
  if (!text.starts_with("{args[") || !text.ends_with("]}")) return {};
  // The prefix takes 6 characters and the suffix 2, and they cannot overlap, so the size is at
  // least 8. "{args[1:]}" has 10 and leaves "1:".
  std::string_view range = std::string_view(text).substr(6, text.size() - 8);
  auto warnRange = [&](const std::string& message) {
    const LogField fields[] = {{"file", token.file + ":" + std::to_string(token.line)},
                               {"import_chain", token.imports.entries()}};
    logWarning("voviridod", message, fields);
  };
  if (range.empty()) {
    warnRange("Placeholder " + text + " cannot have an empty index");
    return {};
  }
  size_t colon = range.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view start_text = range.substr(0, colon);
  std::string_view end_text = range.substr(colon + 1);
  // "{args[0]}:{args[1]}" also passes the prefix and suffix test, but its start text would be
  // "0]}". Such a token holds two placeholders and is left to replaceArgs.
  if (start_text.find('}') != std::string_view::npos || end_text.find('{') != std::string_view::npos) return {};

  int64_t start = 0;
  int64_t end = static_cast<int64_t>(arg_count);
  if (!start_text.empty()) {
    auto n = parseIndex(start_text);
    if (!n) {
      warnRange("Variadic placeholder " + text + " has an invalid start index");
      return {};
    }
    start = *n;
  }
  if (!end_text.empty()) {
    auto n = parseIndex(end_text);
    if (!n) {
      warnRange("Variadic placeholder " + text + " has an invalid end index");
      return {};
    }
    end = *n;
  }
  // Equal bounds are accepted: "{args[:]}" without arguments is a found range of no tokens. Past
  // this check each index from start up to end is below arg_count, which the caller relies on when
  // it indexes the arguments.
  if (start < 0 || start > end || end > static_cast<int64_t>(arg_count)) {
    warnRange("Variadic placeholder " + text + " indices are out of bounds, only " + std::to_string(arg_count) +
              " argument(s) exist");
    return {};
  }
  return {true, static_cast<size_t>(start), static_cast<size_t>(end)};
}

}  // namespace ferni::ferniconfig::voviridod
