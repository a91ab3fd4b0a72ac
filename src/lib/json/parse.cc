/*
 * Turns JSON text into a Value in two passes. The scanner first checks syntax and nesting depth,
 * then Builder walks the same bytes through a Cursor and creates the values. Builder ignores the
 * results of most consume calls, so it must run only on text that has passed the scan. Parse
 * requires the whole text to be one value, while ParseFirst builds just the prefix that the scan
 * measured.
 */
#include "lib/json/parse.h"

#include <string>
#include <unordered_map>

#include "lib/base/format.h"

namespace ferni::lib::json {

namespace {

// Objects up to this size find repeated names by a linear search; larger ones
// build an index so that parsing stays linear.
constexpr size_t kLinearMemberSearch = 16;

class Builder {
 public:
  Builder(Cursor& c, const ParseOptions& o) : c_(c), opts_(o) {}

  // Calls itself for nested values; the depth limit applied by the earlier scan is what bounds
  // this recursion.
  Error build(Value& out) {
    const char ch = c_.peek();
    const size_t start = c_.pos();
    switch (ch) {
      case '{':
        if (Error err = buildObject(out)) return err;
        break;
      case '[': {
        c_.consume('[');
        Value::Array items;
        // The loop below reads an item before it looks for a comma, so an empty array has to be
        // caught first.
        if (!c_.consume(']')) {
          do {
            items.emplace_back();
            if (Error err = build(items.back())) return err;
          } while (c_.consume(','));
          c_.consume(']');
        }
        out = Value(std::move(items));
        break;
      }
      case '"': {
        std::string s;
        c_.readString(s);
        out = Value(std::move(s));
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        char lit = c_.readLiteral();
        out = lit == 'n' ? Value() : Value(lit == 't');
        break;
      }
      default: {
        std::string_view text = c_.readNumber();
        Number n = Number::FromLiteral(text, !opts_.numbers_as_double);
        if (opts_.numbers_as_double) {
          if (!n.toDouble()) return Errorf("json: cannot unmarshal number %s into value of type float64", text);
          n.reduceToDouble();
        }
        out = Value(std::move(n));
      }
    }
    // Set last, because every branch assigns a whole new Value to out.
    out.setSpan({start, c_.pos() - start});
    return {};
  }

 private:
  // A repeated name keeps its first position but takes the last value: {"a":1,"b":2,"a":3} gives a
  // = 3, then b = 2.
  Error buildObject(Value& out) {
    c_.consume('{');
    Value::Object members;
    std::unordered_map<std::string, size_t> index;
    if (!c_.consume('}')) {
      do {
        std::string name;
        c_.readString(name);
        c_.consume(':');
        Value v;
        if (Error err = build(v)) return err;
        // An index equal to the size means the name is new.
        size_t at = members.size();
        if (members.size() < kLinearMemberSearch) {
          for (size_t i = 0; i < members.size(); ++i)
            if (members[i].name == name) at = i;
        } else {
          // Filled once, when the 17th member arrives and 16 are stored; from then on the emplace
          // below adds each new name.
          if (index.empty())
            for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].name, i);
          auto [it, inserted] = index.emplace(name, members.size());
          if (!inserted) at = it->second;
        }
        if (at < members.size()) members[at].value = std::move(v);
        else members.push_back(Value::Member{std::move(name), std::move(v)});
      } while (c_.consume(','));
      c_.consume('}');
    }
    out = Value(std::move(members));
    return {};
  }

  Cursor& c_;
  const ParseOptions& opts_;
};

Error sizeError(size_t limit) { return Errorf("json: input exceeds the limit of %d bytes", limit); }

}  // namespace

Error BuildValue(Cursor& cursor, const ParseOptions& options, Value& out) {
  return Builder(cursor, options).build(out);
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  if (options.max_size && text.size() > options.max_size) return sizeError(options.max_size);
  if (Error err = CheckValid(text, options.max_depth)) return err;
  Cursor c(text);
  Value v;
  if (Error err = BuildValue(c, options, v)) return err;
  return v;
}

Result<Value> ParseFirst(std::string_view text, const ParseOptions& options, size_t* end) {
  std::string_view scanned = text;
  if (options.max_size && scanned.size() > options.max_size) scanned = scanned.substr(0, options.max_size);
  size_t pos = 0;
  if (Error err = ScanValue(scanned, pos, options.max_depth, InputEnd::kStream)) {
    // Only running out of a shortened text is a size error. Bad syntax within the limit, or a text
    // that really ends early, keeps its own error.
    if (scanned.size() < text.size() && (Is(err, ErrEOF()) || Is(err, ErrUnexpectedEOF())))
      return sizeError(options.max_size);
    return err;
  }
  // Cutting only the tail keeps spans as offsets into the caller's text.
  Cursor c(text.substr(0, pos));  // "01" is 0 followed by other bytes
  Value v;
  if (Error err = BuildValue(c, options, v)) return err;
  if (end) *end = pos;
  return v;
}

}  // namespace ferni::lib::json
