/*
 * Gives template values their truth, printed text and type name, each by a switch on the value's
 * kind. ToString goes through Format for kinds other than string and nil, and Format calls itself
 * for the elements of lists and maps. Host objects answer for themselves through their virtual
 * methods. A counter kept per thread tracks how deep the printing has gone, so deep nesting ends
 * in a short mark instead of using up the stack.
 */
#include "lib/template/value.h"

#include "lib/base/format.h"

namespace ferni::lib::tmpl {

void Object::Format(std::string& out, const FmtSpec& spec) const { FormatString(out, TypeName(), spec); }

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNil: return false;
    case Kind::kBool: return boolean();
    case Kind::kInt: return integer() != 0;
    case Kind::kUint: return unsignedInteger() != 0;
    // Negative zero is false like zero, while NaN compares unequal to 0 and so is true.
    case Kind::kFloat: return floating() != 0;
    case Kind::kString: return !string().empty();
    case Kind::kList: return !list().empty();
    case Kind::kMap: return !map().empty();
    case Kind::kTime: return true;
    case Kind::kObject: return object().Truth();
    // The shared pointer is set even for Value(Function()), so the test is whether the
    // std::function inside holds a target.
    case Kind::kFunction: return static_cast<bool>(function());
  }
  return false;
}

std::string Value::ToString() const {
  std::string out;
  if (kind() == Kind::kString) return string();
  // Nil becomes an empty string here, whereas Format would write "<nil>".
  if (isNil()) return out;
  Format(out, FmtSpec{});
  return out;
}

namespace {
// Lists and maps nested deeper than this print as "..." (host data such as
// decoded JSON may nest arbitrarily; printing must not exhaust the stack).
constexpr int kMaxPrintDepth = 1000;
// Being per thread, it needs no lock, and it keeps counting when an object's Format calls back
// into Value::Format.
thread_local int tl_print_depth = 0;

// The destructor restores the count on every way out of Format, early returns and exceptions
// included.
struct PrintDepth {
  PrintDepth() { ++tl_print_depth; }
  ~PrintDepth() { --tl_print_depth; }
};
}  // namespace

void Value::Format(std::string& out, const FmtSpec& spec) const {
  PrintDepth depth;
  // The count already includes this call, so 1000 nested lists print in full and a list inside the
  // innermost prints as "...". Scalars at that depth still print.
  if (tl_print_depth > kMaxPrintDepth && (kind() == Kind::kList || kind() == Kind::kMap)) {
    out += "...";
    return;
  }
  switch (kind()) {
    case Kind::kNil:
      if (spec.verb == 'v' || spec.verb == 's') {
        FmtPad(out, "<nil>", spec);
      } else {
        // Other verbs give an error mark, for example "%!d(<nil>)" for d.
        out += "%!";
        out.push_back(spec.verb);
        out += "(<nil>)";
      }
      return;
    case Kind::kBool: FormatBool(out, boolean(), spec); return;
    case Kind::kInt: FormatInt(out, integer(), spec, "int"); return;
    case Kind::kUint: FormatUint(out, unsignedInteger(), spec, "uint"); return;
    case Kind::kFloat: FormatFloatVerb(out, floating(), 64, spec, "float64"); return;
    case Kind::kString: FormatString(out, string(), spec); return;
    case Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : list()) {
        if (!first) out.push_back(' ');
        first = false;
        // The spec goes to each element, so a width pads the elements and not the list as a whole.
        e.Format(out, spec);
      }
      out.push_back(']');
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : map()) {
        if (!first) out.push_back(' ');
        first = false;
        // Keys take the same spec as values. With v, the entries b=2 and a=1 print as "map[a:1
        // b:2]".
        FormatString(out, k, spec);
        out.push_back(':');
        v.Format(out, spec);
      }
      out.push_back(']');
      return;
    }
    case Kind::kTime: {
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
        FormatString(out, time().String(), spec);
      } else {
        FmtBadVerb(out, spec, "time", time().String());
      }
      return;
    }
    case Kind::kObject: object().Format(out, spec); return;
    case Kind::kFunction: {
      // Works on a copy because spec is const. The address printed is that of the shared function,
      // so copies of one Value print alike.
      FmtSpec p = spec;
      if (p.verb == 'v' || p.verb == 's') p.verb = 'p';
      FormatPointer(out, &function(), p, "func");
      return;
    }
  }
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kTime: return "time";
    case Kind::kObject: return object().TypeName();
    case Kind::kFunction: return "func";
  }
  return "nil";
}

}  // namespace ferni::lib::tmpl
