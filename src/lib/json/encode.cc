/*
 * Turns values and strings into JSON text and reformats text that is already JSON, appending to a
 * caller's string. ValueWriter recurses through a Value and writes compact output; AppendValue
 * undoes a partial write by cutting the string back to its old length. Pretty output takes two
 * steps, compact text first and then Indent over it. Compact and Indent validate their whole input
 * before they write, which lets copyString and their loops go without syntax checks.
 */
#include "lib/json/encode.h"

#include <algorithm>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/utf8.h"
#include "lib/json/scanner.h"

namespace ferni::lib::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are (inside a string literal).
struct SafeTable {
  bool plain[128] = {};
  bool html[128] = {};
};
// Built at compile time. Control characters stay false in both tables, and 0x7F counts as plain.
// Bytes from 0x80 up have no entry, so they must be ruled out before indexing.
constexpr SafeTable kSafe = [] {
  SafeTable t;
  for (int c = 0x20; c < 0x80; ++c) {
    t.plain[c] = c != '"' && c != '\\';
    t.html[c] = t.plain[c] && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

void appendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

void appendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: appendUnicodeEscape(out, c);
  }
}

// Keeps references to the output and the options, so both must outlive the writer. write stops at
// the first number that cannot be written and leaves the text before it in place; the caller has
// to remove that. Nested values use the call stack.
class ValueWriter {
 public:
  ValueWriter(std::string& out, const EncodeOptions& o) : out_(out), opts_(o) {}

  bool write(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: out_ += "null"; return true;
      case Kind::kBool: out_ += v.boolean() ? "true" : "false"; return true;
      case Kind::kNumber:
        if (v.number().appendJSON(out_)) return true;
        bad_number_ = v.number().toDouble().value_or(0);
        return false;
      case Kind::kString: AppendString(out_, v.string(), opts_.escape_html); return true;
      case Kind::kArray: {
        out_.push_back('[');
        bool first = true;
        for (const Value& e : v.array()) {
          if (!first) out_.push_back(',');
          first = false;
          if (!write(e)) return false;
        }
        out_.push_back(']');
        return true;
      }
      case Kind::kObject: {
        const Value::Object& o = v.object();
        if (!opts_.sort_keys) {
          out_.push_back('{');
          for (size_t i = 0; i < o.size(); ++i) {
            if (i) out_.push_back(',');
            if (!writeMember(o[i])) return false;
          }
          out_.push_back('}');
          return true;
        }
        // Sorting pointers leaves the object in its own order and copies no member. std::sort is
        // not stable, so members with equal names may come out in either order.
        std::vector<const Value::Member*> sorted;
        sorted.reserve(o.size());
        for (const Value::Member& m : o) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Value::Member* a, const Value::Member* b) { return a->name < b->name; });
        out_.push_back('{');
        for (size_t i = 0; i < sorted.size(); ++i) {
          if (i) out_.push_back(',');
          if (!writeMember(*sorted[i])) return false;
        }
        out_.push_back('}');
        return true;
      }
    }
    return true;
  }

  double badNumber() const { return bad_number_; }

 private:
  bool writeMember(const Value::Member& m) {
    AppendString(out_, m.name, opts_.escape_html);
    out_.push_back(':');
    return write(m.value);
  }

  std::string& out_;
  const EncodeOptions& opts_;
  double bad_number_ = 0;
};

void newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

// Copies one validated string literal starting at text[i] (the opening
// quote); returns the offset past it.
size_t copyString(std::string& out, std::string_view text, size_t i, bool escape_html) {
  // start includes the opening quote. The loop has no end check and relies on a closing quote; it
  // steps two bytes at a backslash, so \" does not end the string.
  const size_t start = i++;
  while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  ++i;
  std::string_view lit = text.substr(start, i - start);
  if (!escape_html) {
    out += lit;
    return i;
  }
  // Escape only what the escape_html rules add; everything else stays as written.
  size_t run = 0;
  for (size_t k = 0; k < lit.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(lit[k]);
    if (b == '<' || b == '>' || b == '&') {
      out.append(lit, run, k - run);
      appendUnicodeEscape(out, b);
      run = k + 1;
    } else if (b == 0xE2 && k + 2 < lit.size() && static_cast<unsigned char>(lit[k + 1]) == 0x80 &&
               (static_cast<unsigned char>(lit[k + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; the mask ignores the last bit to
      // catch both. 0xA8 - 0x80 = 0x28, which gives 0x2028.
      out.append(lit, run, k - run);
      appendUnicodeEscape(out, 0x2000 | (static_cast<unsigned char>(lit[k + 2]) - 0x80));
      k += 2;
      run = k + 1;
    } else if (b == '\\') {
      ++k;  // keep the escaped character with its backslash
    }
  }
  out.append(lit, run, lit.size() - run);
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s, run, i - run);
      appendEscapedASCII(out, b);
      run = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.invalid) {
      out.append(s, run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // Escaped whatever escape_html says, unlike in copyString.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s, run, i - run);
      appendUnicodeEscape(out, static_cast<unsigned>(r.rune));
      i += r.size;
      run = i;
      continue;
    }
    i += r.size;
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

Error UnsupportedFloatError(double v) {
  std::string text;
  FormatFloatVerb(text, v, 64, FmtSpec{}, "float64");
  return Error("json: unsupported value: " + text);
}

Error AppendValue(std::string& out, const Value& v, const EncodeOptions& options) {
  const bool pretty = !options.prefix.empty() || !options.indent.empty();
  std::string compact;
  std::string& target = pretty ? compact : out;
  // When pretty is set, target is the temporary, so a failed write has not touched out.
  const size_t mark = target.size();
  ValueWriter w(target, options);
  if (!w.write(v)) {
    target.resize(mark);
    return UnsupportedFloatError(w.badNumber());
  }
  if (pretty) return Indent(out, compact, options.prefix, options.indent);
  return {};
}

Result<std::string> Encode(const Value& v, const EncodeOptions& options) {
  std::string out;
  if (Error err = AppendValue(out, v, options)) return err;
  return out;
}

// Compact and Indent do not recurse, so they take any depth a reader allows.
Error Compact(std::string& out, std::string_view json, bool escape_html) {
  // Checked before anything is appended, so a failure leaves out unchanged. json must not be a
  // view of out, whose buffer may move as it grows.
  if (Error err = CheckValid(json, kMaxDepthLimit)) return err;
  out.reserve(out.size() + json.size());
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (IsJSONSpace(c)) {
      ++i;
    } else if (c == '"') {
      i = copyString(out, json, i, escape_html);
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return {};
}

Error Indent(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent) {
  if (Error err = CheckValid(json, kMaxDepthLimit)) return err;
  int depth = 0;
  bool need_indent = false;  // after an opening bracket, before knowing whether it is empty
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (IsJSONSpace(c)) {
      ++i;
      continue;
    }
    // The level is raised only when a first element turns up. For [1], the 1 raises depth to 1 and
    // ] lowers it to 0 on a new line; for [] depth does not move.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        i = copyString(out, json, i, false);
        // i is already past the closing quote, so the increment below must be skipped.
        continue;
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays "{}" / "[]"
        } else {
          --depth;
          newline(out, prefix, indent, depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
  return {};
}

}  // namespace ferni::lib::json
