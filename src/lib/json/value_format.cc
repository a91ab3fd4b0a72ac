// The default text form of generic values, as messages print them.
#include <algorithm>

#include "lib/json/value.h"

namespace ferni::lib::json {

namespace {

// Recurses once per nesting level. The spec is passed down to each scalar and member name, so it
// applies to them one by one and not to the bracketed text as a whole.
void formatValue(std::string& out, const Value& v, const FmtSpec& spec) {
  switch (v.kind()) {
    case Kind::kNull:
      FmtPad(out, "<nil>", spec);
      return;
    case Kind::kBool:
      FormatBool(out, v.boolean(), spec);
      return;
    case Kind::kNumber:
      v.number().format(out, spec);
      return;
    case Kind::kString:
      FormatString(out, v.string(), spec);
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.array()) {
        if (!first) out.push_back(' ');
        first = false;
        formatValue(out, e, spec);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      // Sorts pointers, because v is const and its members must keep their source order; this also
      // avoids copying whole subtrees.
      std::vector<const Value::Member*> members;
      members.reserve(v.object().size());
      for (const Value::Member& m : v.object()) members.push_back(&m);
      // Names compare byte by byte, so "B" sorts before "a". Names are unique within an object,
      // which leaves no ties for the unstable sort.
      std::sort(members.begin(), members.end(),
                [](const Value::Member* a, const Value::Member* b) { return a->name < b->name; });
      out += "map[";
      bool first = true;
      for (const Value::Member* m : members) {
        if (!first) out.push_back(' ');
        first = false;
        FormatString(out, m->name, spec);
        out.push_back(':');
        formatValue(out, m->value, spec);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

void FormatValue(std::string& out, const Value& v, const FmtSpec& spec) { formatValue(out, v, spec); }

}  // namespace ferni::lib::json
