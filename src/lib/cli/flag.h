// Command-line flags: definitions with a long name, an optional one-letter
// shorthand, a default and a help text, and the POSIX-style parser that fills
// them from arguments (--name=value, --name value, -n value, -nvalue, grouped
// boolean shorthands such as -abc, and "--" to end the flags). Flags and
// positional arguments may be interleaved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::cli {

enum class FlagType {
  kString,
  kBool,
  kInt,          // signed 64-bit; decimal or 0x/0o/0b literals
  kDuration,     // kept as text once it reads as a duration ("90s", "1h30m", "2d")
  kStringList,   // repeatable; each occurrence may hold comma-separated values
  kStringArray,  // repeatable; each occurrence is one value, commas included
};

// The name of a type in help texts ("string", "int", "strings", ...); empty for
// booleans, which take no value.
std::string_view FlagTypeName(FlagType type);

class Flag {
 public:
  Flag(std::string name, char shorthand, FlagType type, std::string usage);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // 0 for none
  FlagType type() const { return type_; }
  const std::string& usage() const { return usage_; }
  // Whether the command line set it (the default does not count).
  bool changed() const { return changed_; }
  bool takesValue() const { return type_ != FlagType::kBool; }
  bool isList() const { return type_ == FlagType::kStringList || type_ == FlagType::kStringArray; }

  // Shell completion offers file names for the value of this flag.
  Flag& completeAsPath() {
    path_value_ = true;
    return *this;
  }
  bool pathValue() const { return path_value_; }

  // The current value as text: strings and durations as they are, booleans
  // "true" or "false", integers in decimal, lists as "[a,b]".
  std::string valueText() const;
  // The default in the same form.
  const std::string& defaultText() const { return default_text_; }
  // The values of a list flag (empty for other types).
  const std::vector<std::string>& values() const { return values_; }

  // Sets the value from command-line text. The first occurrence of a list
  // flag replaces its default; later ones append.
  Error set(std::string_view text);
  // Resets to the default, as before parsing.
  void reset();

 private:
  friend class FlagSet;
  void setDefault(std::string text, std::vector<std::string> values);

  std::string name_;
  char shorthand_;
  FlagType type_;
  std::string usage_;
  bool changed_ = false;
  bool path_value_ = false;
  std::string text_;
  std::vector<std::string> values_;
  std::string default_text_;
  std::vector<std::string> default_values_;
};

// The flags of one command and, once parsed, its positional arguments.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions. A name defined twice, or a shorthand taken twice, is a
  // programming error and aborts. shorthand 0 means none.
  Flag& String(std::string_view name, char shorthand, std::string_view def, std::string_view usage);
  Flag& Bool(std::string_view name, char shorthand, bool def, std::string_view usage);
  Flag& Int(std::string_view name, char shorthand, int64_t def, std::string_view usage);
  // def must read as a duration, or be empty.
  Flag& Duration(std::string_view name, char shorthand, std::string_view def, std::string_view usage);
  Flag& StringList(std::string_view name, char shorthand, std::vector<std::string> def, std::string_view usage);
  Flag& StringArray(std::string_view name, char shorthand, std::vector<std::string> def, std::string_view usage);

  // Names pass through this function when defined and when looked up (for
  // example to accept "--config_file" for "--config-file"). Applies to the
  // flags already defined too.
  void setNormalizeFunc(std::function<std::string(std::string_view)> normalize);
  std::string normalize(std::string_view name) const;

  // nullptr when not defined.
  Flag* lookup(std::string_view name);
  const Flag* lookup(std::string_view name) const;
  Flag* lookupShorthand(char c);
  const Flag* lookupShorthand(char c) const;
  // In definition order.
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  bool empty() const { return flags_.empty(); }

  // Typed reads: "flag accessed but not defined: %s", or "trying to get %s
  // value of flag of type %s" for a flag of another type.
  Result<std::string> getString(std::string_view name) const;
  Result<bool> getBool(std::string_view name) const;
  Result<int64_t> getInt(std::string_view name) const;
  Result<std::vector<std::string>> getStringList(std::string_view name) const;

  // Parses the arguments (the program and command words already removed):
  // flags set their values, the rest become the positional arguments.
  Error parse(std::span<const std::string> args);
  const std::vector<std::string>& args() const { return args_; }
  // Positional arguments that came before a "--", -1 when there was none.
  int argsLenAtDash() const { return args_len_at_dash_; }

 private:
  Flag& define(std::string_view name, char shorthand, FlagType type, std::string_view usage);
  Error parseLong(std::string_view arg, std::span<const std::string> args, size_t& i);
  Error parseShorts(std::string_view arg, std::span<const std::string> args, size_t& i);

  std::vector<std::unique_ptr<Flag>> flags_;
  std::map<std::string, Flag*, std::less<>> by_name_;
  std::function<std::string(std::string_view)> normalize_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
};

// The left-hand column of a flag in help texts: "-c, --config string".
std::string FlagUsageName(const Flag& flag);
// Help lines for the flags, aligned, one per flag, each ending in a line break:
//   "  -c, --config string   Configuration file"
// with " (default ...)" after the help text when the default is not empty.
std::string FlagUsages(const FlagSet& flags);

}  // namespace ferni::lib::cli
