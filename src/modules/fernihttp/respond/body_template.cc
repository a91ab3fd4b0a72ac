/*
 * Renders a small template language in one pass from left to right: text up to "{{" is copied, the
 * action up to "}}" is checked and replaced, and the search goes on behind it. Three fields and
 * comments are understood; anything else ends the rendering with an error that names the line, and
 * the output so far is dropped. Spaces next to an action go when its delimiter carries a dash.
 */
#include "modules/fernihttp/respond/body_template.h"

#include <algorithm>

#include "lib/base/format.h"

namespace ferni::fernihttp::respond {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

lib::Result<std::string> RenderBody(std::string_view text, const BodyData& data) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool trim_next = false;  // the last action ended with " -}}"
  // Lines count from 1: in "x\n{{" the action opens at offset 2, after one newline, so this gives
  // 2.
  auto line = [&](std::size_t at) { return 1 + std::count(text.begin(), text.begin() + at, '\n'); };
  // An action at the very end leaves pos equal to the size; one more round then finds no "{{" and
  // leaves the loop. Empty text ends the same way.
  while (pos <= text.size()) {
    const std::size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (trim_next)
      while (!literal.empty() && isSpace(literal.front())) literal.remove_prefix(1);
    if (open == std::string_view::npos) {
      out += literal;
      break;
    }
    std::size_t start = open + 2;
    // "{{- " trims what comes before (the dash alone would start a number).
    if (start + 1 < text.size() && text[start] == '-' && isSpace(text[start + 1])) {
      while (!literal.empty() && isSpace(literal.back())) literal.remove_suffix(1);
      ++start;
    }
    out += literal;

    // A comment may hold "}}"; it ends at "*/".
    const std::string_view rest = text.substr(start);
    const std::size_t lead = rest.find_first_not_of(" \t\r\n");
    std::size_t close;
    if (lead != std::string_view::npos && rest.substr(lead).starts_with("/*")) {
      const std::size_t end = text.find("*/", start + lead + 2);
      if (end == std::string_view::npos) return lib::Errorf("template: body:%d: unclosed comment", line(open));
      close = text.find("}}", end + 2);
      const std::string_view between =
          close == std::string_view::npos ? std::string_view("x") : trimSpace(text.substr(end + 2, close - end - 2));
      if (!between.empty() && between != "-")
        return lib::Errorf("template: body:%d: comment ends before closing delimiter", line(open));
    } else {
      close = text.find("}}", start);
      if (close == std::string_view::npos) return lib::Errorf("template: body:%d: unclosed action", line(open));
    }
    std::string_view action = text.substr(start, close - start);
    // " -}}" trims what comes after.
    trim_next = action.size() >= 2 && action.back() == '-' && isSpace(action[action.size() - 2]);
    // In "a {{- .Port -}} b" with port 80, the left dash has already cut "a " to "a"; here " .Port
    // -" loses its dash, and the next round cuts " b" to "b", giving "a80b". Without the space,
    // ".Port-" keeps its dash and ends as an unsupported action.
    if (trim_next) action.remove_suffix(1);
    action = trimSpace(action);

    if (action.starts_with("/*")) {
      // nothing to write
    } else if (action == ".N") {
      out += lib::Sprintf("%d", data.N);
    } else if (action == ".Port") {
      out += lib::Sprintf("%d", data.Port);
    } else if (action == ".Address") {
      // Written as it is and not scanned again: a "{{" inside the value stays plain text.
      out += data.Address;
    } else if (action.size() > 1 && action[0] == '.' && isIdentifier(action.substr(1))) {
      // A well-formed but unknown field such as .Host gets this message; pipelines, calls and
      // empty actions get the one below.
      return lib::Errorf("template: body:%d: executing \"body\" at <%s>: can't evaluate field %s", line(open), action,
                         action.substr(1));
    } else {
      return lib::Errorf("template: body:%d: unsupported action %q (a body can use {{.N}}, {{.Port}} and {{.Address}})",
                         line(open), action);
    }
    pos = close + 2;
  }
  return out;
}

}  // namespace ferni::fernihttp::respond
