// Field filters: each rewrites one log field on its way through the filter
// encoder (delete, rename, replace, hash, mask or edit the field's texts).
// A filter never changes what it is handed: a rewritten text or list of
// texts is a new one, owned by the field it returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/log/field.h"
#include "lib/regex/regex.h"

namespace ferni::logging {

namespace voviridod = ::ferni::ferniconfig::voviridod;

class LogFieldFilter {
 public:
  virtual ~LogFieldFilter() = default;
  virtual lib::log::Field Filter(const lib::log::Field& field) const = 0;
};

// The first 4 bytes of the text's SHA-256 digest as 8 lower-case
// hexadecimal digits.
std::string hash(std::string_view text);

// Writes nothing for the field.
class DeleteFilter final : public Module, public LogFieldFilter, public voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(DeleteFilter);

// Each text (a string, or each element of a list of strings) becomes its
// hash.
class HashFilter final : public Module, public LogFieldFilter, public voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(HashFilter);

// Whatever the field held becomes the string `value`.
class ReplaceFilter final : public Module, public LogFieldFilter, public voviridod::Unmarshaler {
 public:
  std::string value;

  ModuleInfo FerniModule() const override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(ReplaceFilter, (value, "value", omitempty));

// The field moves to the key `name`.
class RenameFilter final : public Module, public LogFieldFilter, public voviridod::Unmarshaler {
 public:
  std::string name;

  ModuleInfo FerniModule() const override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(RenameFilter, (name, "name", omitempty));

// IP addresses (with or without a port, comma-separated lists too) keep
// only their network part.
class IPMaskFilter final : public Module,
                           public Provisioner,
                           public LogFieldFilter,
                           public voviridod::Unmarshaler {
 public:
  int ipv4_cidr = 0;
  int ipv6_cidr = 0;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;

  std::string mask(std::string_view text) const;

 private:
  int v4_bits_ = 0;  // 0: no mask
  int v6_bits_ = 0;
};
FERNI_JSON_FIELDS(IPMaskFilter, (ipv4_cidr, "ipv4_cidr", omitempty), (ipv6_cidr, "ipv6_cidr", omitempty));

// Every match of the pattern is replaced by `value` ($1, ${name}, $$).
class RegexpFilter final : public Module,
                           public Provisioner,
                           public LogFieldFilter,
                           public voviridod::Unmarshaler {
 public:
  std::string regexp;
  std::string value;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;

 private:
  lib::regex::Regex compiled_;
};
FERNI_JSON_FIELDS(RegexpFilter, (regexp, "regexp", omitempty), (value, "value", omitempty));

struct RegexpFilterOperation {
  std::string regexp;
  std::string value;
  lib::regex::Regex compiled;  // set by provisioning
};
FERNI_JSON_FIELDS(RegexpFilterOperation, (regexp, "regexp", omitempty), (value, "value", omitempty));

// Several regexp replacements in order, with bounded work: at most 50
// patterns of at most 1000 bytes over at most 1,000,000 bytes of text.
class MultiRegexpFilter final : public Module,
                                public Provisioner,
                                public Validator,
                                public LogFieldFilter,
                                public voviridod::Unmarshaler {
 public:
  static constexpr size_t kMaxOperations = 50;
  static constexpr size_t kMaxPatternLength = 1000;
  static constexpr size_t kMaxInputLength = 1'000'000;

  std::vector<RegexpFilterOperation> operations;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Error Validate() override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;
  // Appends an operation, uncompiled.
  Error AddOperation(std::string_view pattern, std::string_view replacement);

  std::string rewrite(std::string_view text) const;
};
FERNI_JSON_FIELDS(MultiRegexpFilter, (operations, "operations", omitempty));

// ---- filters of named parts: query parameters and cookies ----

// "replace", "hash" or "delete".
using FilterAction = std::string;
Error isValidAction(const FilterAction& action);

struct QueryFilterAction {
  FilterAction type;
  std::string parameter;
  std::string value;  // for "replace"
};
FERNI_JSON_FIELDS(QueryFilterAction, (type, "type"), (parameter, "parameter"), (value, "value", omitempty));

struct CookieFilterAction {
  FilterAction type;
  std::string name;
  std::string value;  // for "replace"
};
FERNI_JSON_FIELDS(CookieFilterAction, (type, "type"), (name, "name"), (value, "value", omitempty));

// Edits the query parameters of a request URI.
class QueryFilter final : public Module,
                          public Validator,
                          public LogFieldFilter,
                          public voviridod::Unmarshaler {
 public:
  std::vector<QueryFilterAction> actions;

  ModuleInfo FerniModule() const override;
  Error Validate() override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;

  std::string rewrite(std::string_view uri) const;
};
FERNI_JSON_FIELDS(QueryFilter, (actions, "actions"));

// Edits the cookies of Cookie header values (a list of strings); all values
// become one.
class CookieFilter final : public Module,
                           public Validator,
                           public LogFieldFilter,
                           public voviridod::Unmarshaler {
 public:
  std::vector<CookieFilterAction> actions;

  ModuleInfo FerniModule() const override;
  Error Validate() override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(CookieFilter, (actions, "actions"));

// Edits or drops Set-Cookie header lines (a list of strings), keeping the
// rest of each line byte for byte.
class SetCookieFilter final : public Module,
                              public Validator,
                              public LogFieldFilter,
                              public voviridod::Unmarshaler {
 public:
  std::vector<CookieFilterAction> actions;

  ModuleInfo FerniModule() const override;
  Error Validate() override;
  lib::log::Field Filter(const lib::log::Field& field) const override;
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(SetCookieFilter, (actions, "actions"));

}  // namespace ferni::logging
