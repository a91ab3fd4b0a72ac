/*
 * Defines typed command-line flags, parses arguments into them and formats their help lines. A
 * FlagSet owns its Flag objects and keeps an index from normalized name to flag; define fills
 * both. Values are stored as text, or as a list of texts, which Flag::set validates first and the
 * typed getters convert back. parse resets the flags to their defaults, then passes each flag word
 * to parseLong or parseShorts, which end in set, and collects the rest as arguments. Mistakes in a
 * definition abort the program, while bad input comes back as an Error.
 */
#include "lib/cli/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/time/duration.h"

namespace ferni::lib::cli {

namespace {

[[noreturn]] void programmingError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// Comma-separated values; a value in double quotes may hold commas, and ""
// inside it stands for one quote.
Result<std::vector<std::string>> readCommaSeparated(std::string_view text) {
  std::vector<std::string> out;
  // Empty text means no values, not one empty value, so --name= on a list flag leaves the list
  // empty instead of holding "".
  if (text.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string value;
    // A quote opens a quoted value only as its first character. For "a,b",c this branch reads a,b
    // up to the closing quote and the other one then reads c; in a"b the quote is kept as plain
    // text.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return Errorf("unterminated quote in %q", text);
        if (text[i] == '"') {
          // Looks one character ahead to tell a doubled quote, which adds one quote to the value,
          // from the closing one.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            value.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(text[i++]);
      }
      // After the closing quote only a comma or the end may follow, so "a"b is refused.
      if (i < text.size() && text[i] != ',') return Errorf("extraneous text after quoted value in %q", text);
    } else {
      size_t end = text.find(',', i);
      if (end == std::string_view::npos) end = text.size();
      value.assign(text.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(value));
    if (i >= text.size()) break;
    ++i;  // the comma
    // A trailing comma stands for one more, empty value: "a," reads as a and an empty string.
    if (i == text.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// Quotes just the values that hold a comma or a quote, in the form that readCommaSeparated
// accepts: the values a,b and c become "a,b",c.
void writeCommaSeparated(std::string& out, const std::vector<std::string>& values) {
  bool first = true;
  for (const std::string& v : values) {
    if (!first) out.push_back(',');
    first = false;
    if (v.find_first_of(",\"") == std::string::npos) {
      out += v;
      continue;
    }
    out.push_back('"');
    for (char c : v) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
}

std::string listText(const std::vector<std::string>& values) {
  std::string out = "[";
  writeCommaSeparated(out, values);
  out.push_back(']');
  return out;
}

// parseLong cuts a word at its first '=', so a name containing one could never be matched.
bool isFlagNameChar(char c) { return c != '=' && c != ' ' && c != '\t'; }

}  // namespace

std::string_view FlagTypeName(FlagType type) {
  switch (type) {
    case FlagType::kString: return "string";
    // Left empty so that help lines show no type after a bool flag; typedFlag puts in "bool" for
    // its message.
    case FlagType::kBool: return "";
    case FlagType::kInt: return "int";
    case FlagType::kDuration: return "duration";
    case FlagType::kStringList: return "strings";
    case FlagType::kStringArray: return "stringArray";
  }
  return "";
}

// ---- Flag ----

Flag::Flag(std::string name, char shorthand, FlagType type, std::string usage)
    : name_(std::move(name)), shorthand_(shorthand), type_(type), usage_(std::move(usage)) {}

std::string Flag::valueText() const { return isList() ? listText(values_) : text_; }

void Flag::setDefault(std::string text, std::vector<std::string> values) {
  // The current value is copied before the arguments are moved into the defaults; in the other
  // order it would be taken from a moved-from string.
  text_ = text;
  values_ = values;
  default_text_ = isList() ? listText(values) : std::move(text);
  default_values_ = std::move(values);
}

void Flag::reset() {
  // Clearing the mark also makes the next set of a list flag replace the defaults instead of
  // adding to them.
  changed_ = false;
  if (isList()) values_ = default_values_;
  else text_ = default_text_;
}

// Checks the text by type and then stores it. Each error returns before anything is changed, so a
// refused value leaves the earlier one and changed_ as they were.
Error Flag::set(std::string_view text) {
  switch (type_) {
    case FlagType::kString:
      text_.assign(text);
      break;
    case FlagType::kBool: {
      Result<bool> v = ParseBool(text);
      if (!v) return v.error();
      // Reduces the accepted spellings to two, because getBool compares the text with "true".
      text_ = *v ? "true" : "false";
      break;
    }
    case FlagType::kInt: {
      Result<int64_t> v = ParseInt(text, 0, 64);
      if (!v) return v.error();
      // Stored in decimal however the argument was written, so getInt can read it back in base 10.
      text_ = std::to_string(*v);
      break;
    }
    case FlagType::kDuration: {
      Result<lib::Duration> v = lib::ParseDuration(text);
      if (!v) return v.error();
      // The parsed duration serves as a check only; the text is kept as typed.
      text_.assign(text);
      break;
    }
    case FlagType::kStringList: {
      Result<std::vector<std::string>> v = readCommaSeparated(text);
      if (!v) return v.error();
      // The first use on the command line replaces the defaults and later ones append. With the
      // default x, the values "a,b" and then "c" give a, b, c.
      if (!changed_) values_.clear();
      values_.insert(values_.end(), std::make_move_iterator(v->begin()), std::make_move_iterator(v->end()));
      break;
    }
    // Each use adds exactly one value, commas included, where kStringList would split it.
    case FlagType::kStringArray:
      if (!changed_) values_.clear();
      values_.emplace_back(text);
      break;
  }
  changed_ = true;
  return {};
}

// ---- FlagSet: definitions ----

Flag& FlagSet::define(std::string_view name, char shorthand, FlagType type, std::string_view usage) {
  // The checks, the stored name and the index all use the normalized name, so two spellings that
  // normalize alike count as a redefinition.
  std::string key = normalize(name);
  if (key.empty() || key[0] == '-' || !std::all_of(key.begin(), key.end(), isFlagNameChar))
    programmingError(Sprintf("invalid flag name %q", name));
  if (by_name_.count(key)) programmingError(Sprintf("flag redefined: %s", key));
  // Zero means no shorthand. Looking it up would find any earlier flag without one and report a
  // clash.
  if (shorthand != 0) {
    // Leaves printable ASCII without the space. A '-' in second place would make parse see a long
    // flag, and parseShorts takes '=' as the start of a value.
    if (shorthand == '-' || shorthand == '=' || static_cast<unsigned char>(shorthand) < 0x21 ||
        static_cast<unsigned char>(shorthand) > 0x7e)
      programmingError(Sprintf("invalid shorthand for flag %s", key));
    if (const Flag* other = lookupShorthand(shorthand))
      programmingError(Sprintf("unable to redefine %q shorthand in flag %s: it's already used for %s",
                               std::string(1, shorthand), key, other->name()));
  }
  // The flag is allocated on its own, so the pointers in by_name_ and the references handed to
  // callers stay valid while flags_ grows.
  flags_.push_back(std::make_unique<Flag>(key, shorthand, type, std::string(usage)));
  Flag& flag = *flags_.back();
  by_name_.emplace(std::move(key), &flag);
  return flag;
}

Flag& FlagSet::String(std::string_view name, char shorthand, std::string_view def, std::string_view usage) {
  Flag& f = define(name, shorthand, FlagType::kString, usage);
  f.setDefault(std::string(def), {});
  return f;
}

Flag& FlagSet::Bool(std::string_view name, char shorthand, bool def, std::string_view usage) {
  Flag& f = define(name, shorthand, FlagType::kBool, usage);
  f.setDefault(def ? "true" : "false", {});
  return f;
}

Flag& FlagSet::Int(std::string_view name, char shorthand, int64_t def, std::string_view usage) {
  Flag& f = define(name, shorthand, FlagType::kInt, usage);
  f.setDefault(std::to_string(def), {});
  return f;
}

Flag& FlagSet::Duration(std::string_view name, char shorthand, std::string_view def, std::string_view usage) {
  // An empty default is allowed and means none; any other has to parse, or the program aborts when
  // the flag is defined.
  if (!def.empty() && !lib::ParseDuration(def).ok())
    programmingError(Sprintf("flag %s: bad default duration %q", name, def));
  Flag& f = define(name, shorthand, FlagType::kDuration, usage);
  f.setDefault(std::string(def), {});
  return f;
}

Flag& FlagSet::StringList(std::string_view name, char shorthand, std::vector<std::string> def,
                          std::string_view usage) {
  Flag& f = define(name, shorthand, FlagType::kStringList, usage);
  f.setDefault({}, std::move(def));
  return f;
}

Flag& FlagSet::StringArray(std::string_view name, char shorthand, std::vector<std::string> def,
                           std::string_view usage) {
  Flag& f = define(name, shorthand, FlagType::kStringArray, usage);
  f.setDefault({}, std::move(def));
  return f;
}

// Renames the flags already defined and rebuilds the index, so it may be called after definitions.
// Two names that become equal abort the program.
void FlagSet::setNormalizeFunc(std::function<std::string(std::string_view)> normalize) {
  normalize_ = std::move(normalize);
  by_name_.clear();
  for (auto& f : flags_) {
    f->name_ = this->normalize(f->name_);
    if (!by_name_.emplace(f->name_, f.get()).second)
      programmingError(Sprintf("flag redefined: %s", f->name_));
  }
}

std::string FlagSet::normalize(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

Flag* FlagSet::lookup(std::string_view name) {
  auto it = normalize_ ? by_name_.find(normalize(name)) : by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

const Flag* FlagSet::lookup(std::string_view name) const { return const_cast<FlagSet*>(this)->lookup(name); }

Flag* FlagSet::lookupShorthand(char c) {
  for (auto& f : flags_)
    if (f->shorthand() == c) return f.get();
  return nullptr;
}

const Flag* FlagSet::lookupShorthand(char c) const { return const_cast<FlagSet*>(this)->lookupShorthand(c); }

// ---- typed reads ----

namespace {

// Finds a flag and checks that its type is one the getter can read. An undefined name or a wrong
// type is returned as an error, not an abort.
Result<const Flag*> typedFlag(const FlagSet& set, std::string_view name, std::initializer_list<FlagType> types,
                              std::string_view wanted) {
  const Flag* f = set.lookup(name);
  if (!f) return Errorf("flag accessed but not defined: %s", name);
  if (std::find(types.begin(), types.end(), f->type()) == types.end()) {
    std::string_view have = f->type() == FlagType::kBool ? "bool" : FlagTypeName(f->type());
    return Errorf("trying to get %s value of flag of type %s", wanted, have);
  }
  return f;
}

}  // namespace

Result<std::string> FlagSet::getString(std::string_view name) const {
  // Durations are accepted too, since their value is kept as text.
  Result<const Flag*> f = typedFlag(*this, name, {FlagType::kString, FlagType::kDuration}, "string");
  if (!f) return f.error();
  return (*f)->valueText();
}

Result<bool> FlagSet::getBool(std::string_view name) const {
  Result<const Flag*> f = typedFlag(*this, name, {FlagType::kBool}, "bool");
  if (!f) return f.error();
  return (*f)->valueText() == "true";
}

Result<int64_t> FlagSet::getInt(std::string_view name) const {
  Result<const Flag*> f = typedFlag(*this, name, {FlagType::kInt}, "int");
  if (!f) return f.error();
  // Reads the text written by Int or set, both of which use std::to_string.
  Result<int64_t> v = ParseInt((*f)->valueText(), 10, 64);
  if (!v) return v.error();
  return *v;
}

Result<std::vector<std::string>> FlagSet::getStringList(std::string_view name) const {
  Result<const Flag*> f = typedFlag(*this, name, {FlagType::kStringList, FlagType::kStringArray}, "stringSlice");
  if (!f) return f.error();
  return (*f)->values();
}

// ---- parsing ----

namespace {

Error invalidValue(const Flag& f, std::string_view value, const Error& err) {
  // Names both forms when there is a shorthand, as in "-c, --config", whichever one was typed.
  std::string name = f.shorthand() ? Sprintf("-%s, --%s", std::string(1, f.shorthand()), f.name()) : "--" + f.name();
  return Errorf("invalid argument %q for %q flag: %v", value, name, err);
}

}  // namespace

Error FlagSet::parse(std::span<const std::string> args) {
  // Starting from the defaults keeps values of an earlier parse from leaking in or piling up in
  // lists. After an error the flags set so far keep their new values.
  for (auto& f : flags_) f->reset();
  args_.clear();
  // Stays -1 when no "--" is seen, which differs from 0, a "--" before any argument.
  args_len_at_dash_ = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      args_.emplace_back(arg);  // "-" alone is an argument (standard input, by convention)
      continue;
    }
    // Everything after "--" is copied unread, dashes or not. For "a b -- -c" the length recorded
    // is 2 and the arguments are a, b and -c.
    if (arg == "--") {
      args_len_at_dash_ = static_cast<int>(args_.size());
      args_.insert(args_.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Both parsers get i by reference and advance it when they take the next word as a value, so
    // the loop does not read that word again.
    Error err = arg[1] == '-' ? parseLong(arg, args, i) : parseShorts(arg, args, i);
    if (err) return err;
  }
  return {};
}

Error FlagSet::parseLong(std::string_view arg, std::span<const std::string> args, size_t& i) {
  std::string_view body = arg.substr(2);
  size_t eq = body.find('=');
  // Without '=' eq is npos, and substr returns the whole body as the name.
  std::string_view name = body.substr(0, eq);
  // Catches "--=x", where the name is empty, and "---x", where it starts with a dash.
  if (name.empty() || name[0] == '-') return Errorf("bad flag syntax: %s", arg);
  Flag* f = lookup(name);
  if (!f) return Errorf("unknown flag: --%s", name);
  std::string_view value;
  // An explicit value comes first, so --name= sets an empty text and a flag that takes no value
  // can still be given one, as in --watch=false.
  if (eq != std::string_view::npos) {
    value = body.substr(eq + 1);
  } else if (!f->takesValue()) {
    value = "true";
  } else if (i + 1 < args.size()) {
    // The next word is taken as it is, even if it starts with a dash.
    value = args[++i];
  } else {
    return Errorf("flag needs an argument: %s", arg);
  }
  if (Error err = f->set(value)) return invalidValue(*f, value, err);
  return {};
}

// Works through a cluster one letter at a time. If w takes no value and c does, "-wcfile" sets w
// to "true" and c to "file", while "-wc file" takes the value from the next word.
Error FlagSet::parseShorts(std::string_view arg, std::span<const std::string> args, size_t& i) {
  std::string_view rest = arg.substr(1);
  while (!rest.empty()) {
    char c = rest[0];
    Flag* f = lookupShorthand(c);
    if (!f) return Errorf("unknown shorthand flag: %q in %s", std::string(1, c), arg);
    std::string_view after = rest.substr(1);
    std::string_view value;
    // Tested before takesValue, so -w=false works for a flag without a value and -c=file does not
    // keep the '='. The rest of the word belongs to the value, which ends the cluster.
    if (!after.empty() && after[0] == '=') {
      value = after.substr(1);
      rest = {};
    } else if (!f->takesValue()) {
      value = "true";
      // Only a flag that takes no value leaves letters over for the next round.
      rest = after;
    } else if (!after.empty()) {
      value = after;
      rest = {};
    } else if (i + 1 < args.size()) {
      value = args[++i];
      rest = {};
    } else {
      return Errorf("flag needs an argument: %q in %s", std::string(1, c), arg);
    }
    if (Error err = f->set(value)) return invalidValue(*f, value, err);
  }
  return {};
}

// ---- help lines ----

std::string FlagUsageName(const Flag& flag) {
  // Without a shorthand four spaces stand in for "-c, ", which keeps the long names in one column.
  std::string out = flag.shorthand() ? Sprintf("-%s, --%s", std::string(1, flag.shorthand()), flag.name())
                                     : "    --" + flag.name();
  std::string_view type = FlagTypeName(flag.type());
  if (!type.empty()) {
    out.push_back(' ');
    out += type;
  }
  return out;
}

std::string FlagUsages(const FlagSet& flags) {
  std::vector<std::string> names;
  // The width of the longest name has to be known before the first line is written, hence the two
  // passes.
  size_t width = 0;
  for (const auto& f : flags.flags()) {
    names.push_back(FlagUsageName(*f));
    width = std::max(width, names.back().size());
  }
  std::string out;
  for (size_t k = 0; k < names.size(); ++k) {
    const Flag& f = *flags.flags()[k];
    out += "  ";
    out += names[k];
    // The longest name gets three spaces and shorter ones more: with a width of 20, a name of 12
    // characters gets 11.
    out.append(width - names[k].size() + 3, ' ');
    out += f.usage();
    // Hides defaults that tell the reader nothing: empty text, an empty list, false, and 0 for an
    // int flag. A string flag with the default 0 still shows it.
    bool show_default = f.isList() ? !f.defaultText().empty() && f.defaultText() != "[]"
                                   : !f.defaultText().empty() && f.defaultText() != "false" &&
                                         !(f.type() == FlagType::kInt && f.defaultText() == "0");
    if (show_default) {
      out += " (default ";
      // Only string defaults are quoted; the others are shown as stored, lists with their
      // brackets.
      out += f.type() == FlagType::kString ? Quote(f.defaultText()) : f.defaultText();
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace ferni::lib::cli
