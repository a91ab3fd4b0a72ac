// The placeholder replacer: looks names like {env.HOME} or
// {http.request.host} up in an ordered chain of providers and substitutes
// them into strings. Every subsystem uses this one engine; they only add
// providers (Map) and static values (Set) and pick a substitution mode.
//
// Syntax: "{" name "}", the name taken as written (it may be empty); a
// backslash right before a brace makes that brace literal. Substituted values
// are never scanned again.
//
// A replacer is made per request, so making one allocates nothing, and
// looking names up allocates only what the values themselves need.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/placeholder_value.h"
#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/base/spin_lock.h"

namespace ferni {

// A provider added with Map: the value of a name it knows (possibly null),
// nullopt for a name it does not know.
using ReplacerFunc = std::function<std::optional<PlaceholderValue>(std::string_view name)>;

// Given to ReplaceFunc: sees each looked-up value before it is substituted
// and may change it in place; an error aborts the substitution.
using ReplacementFunc = std::function<lib::Error(std::string_view name, PlaceholderValue& value)>;

// A provider that a replacer owns: it answers from state of its own, which
// lives as long as the replacer does (values a handler leaves for later
// handlers and the access log, answered only when someone asks).
class ReplacerProvider {
 public:
  virtual ~ReplacerProvider() = default;
  // The value of a name it knows (possibly null), nullopt for others.
  virtual std::optional<PlaceholderValue> Lookup(std::string_view name) const = 0;

 private:
  friend class Replacer;
  const void* key_ = nullptr;
  std::unique_ptr<ReplacerProvider> next_;
};

// Selects NewEmptyReplacer's provider set in the constructor.
struct EmptyReplacerTag {
  explicit EmptyReplacerTag() = default;
};
inline constexpr EmptyReplacerTag kEmptyReplacer{};

class Replacer {
 public:
  // Providers, in this order: the global families (env., system., time.),
  // the file family (file.), then the replacer's own static values.
  Replacer();
  // Only the static values: no global or file placeholders.
  explicit Replacer(EmptyReplacerTag);
  Replacer(const Replacer&) = delete;
  Replacer& operator=(const Replacer&) = delete;

  // A replacer for lookups only, with this one's providers except the file
  // family, in the same order, reading this one's static values (not a
  // copy of them; Set on either is seen by both). It must not outlive this
  // replacer.
  Replacer WithoutFile() const;

  // Appends a provider, asked after all earlier ones. Not synchronised: it
  // must not run while another thread looks names up in this replacer.
  void Map(ReplacerFunc fn);

  // Static values, safe to change while other threads look names up. A
  // borrowed text (PlaceholderValue::View) set here must outlive the replacer.
  void Set(std::string_view name, PlaceholderValue value);
  void Delete(std::string_view name);
  // Removes every static name that begins with prefix (bytewise).
  void DeleteByPrefix(std::string_view prefix);

  // Owned providers, asked right after the static values (and seen by
  // WithoutFile copies, like them). Find returns the one added under key
  // (any address unique to its kind), or null; Add keeps p under key and
  // returns it. Not synchronised with lookups of the provider's own state.
  ReplacerProvider* FindProvider(const void* key) const;
  ReplacerProvider& AddProvider(const void* key, std::unique_ptr<ReplacerProvider> p);

  // The first provider's answer for name, in order; nullopt when none knows it.
  std::optional<PlaceholderValue> Get(std::string_view name) const;
  // Get, as text (ToString).
  std::optional<std::string> GetString(std::string_view name) const;

  // Replaces the placeholders that a provider knows; unknown ones stay as
  // written; a known one whose text is empty becomes `empty`. Never fails.
  std::string ReplaceKnown(std::string_view input, std::string_view empty) const;
  // Replaces every placeholder; unknown ones and empty values become `empty`.
  std::string ReplaceAll(std::string_view input, std::string_view empty) const;
  // The same two without copying: the result is `input` itself when it holds
  // no brace, else the text built in `scratch` (its earlier content is
  // dropped, its capacity reused).
  std::string_view ReplaceKnown(std::string_view input, std::string_view empty, std::string& scratch) const;
  std::string_view ReplaceAll(std::string_view input, std::string_view empty, std::string& scratch) const;
  // Replaces known placeholders, keeps unknown ones, and fails on an unknown
  // one ("unrecognized placeholder {x}") when err_on_unknown, on an empty
  // value ("evaluated placeholder {x} is empty") when err_on_empty.
  lib::Result<std::string> ReplaceOrErr(std::string_view input, bool err_on_empty, bool err_on_unknown) const;
  // Replaces every placeholder, unknown ones taken as null values, after
  // passing each value through fn; fn's error is returned as it is.
  lib::Result<std::string> ReplaceFunc(std::string_view input, const ReplacementFunc& fn) const;

  // Every substitution fails with this past 101 unclosed opening braces.
  static constexpr int kMaxUnclosed = 100;

 private:
  struct WithoutFileTag {};
  Replacer(WithoutFileTag, const Replacer& source);

  struct Mode {
    std::string_view empty;
    bool unknown_as_empty = false;
    bool err_on_empty = false;
    bool err_on_unknown = false;
    const ReplacementFunc* fn = nullptr;
  };
  // Writes the result into out, or leaves out alone and sets unchanged when
  // input holds no brace.
  lib::Error replace(std::string_view input, const Mode& mode, std::string& out, bool& unchanged) const;
  std::string replaceToString(std::string_view input, const Mode& mode) const;
  std::string_view replaceToView(std::string_view input, const Mode& mode, std::string& scratch) const;
  lib::Result<std::string> replaceOrError(std::string_view input, const Mode& mode) const;

  std::optional<PlaceholderValue> fromStatic(std::string_view name) const;

  struct StaticValues {
    // Held for a lookup or a change at a time; threads seldom share a
    // replacer at the same moment (a request's is its own loop's).
    mutable lib::SpinLock mu;
    std::map<std::string, PlaceholderValue, std::less<>> values;
    std::unique_ptr<ReplacerProvider> owned;  // most recently added first
    // The provider found or added last: providers are never removed and
    // their keys never change, so it is read without the lock.
    std::atomic<ReplacerProvider*> last_provider{nullptr};
  };

  // The built-in providers always come first, in this order, then the Map
  // functions; a bit for each built-in one present.
  enum : uint8_t { kGlobalProvider = 1, kFileProvider = 2, kStaticProvider = 4 };
  uint8_t builtins_;

  // Most replacers get one or two providers from Map: those live inline.
  static constexpr size_t kInlineFuncs = 2;
  std::array<ReplacerFunc, kInlineFuncs> inline_funcs_;
  uint8_t inline_count_ = 0;
  std::vector<ReplacerFunc> more_funcs_;

  StaticValues own_static_;
  StaticValues* static_;  // own_static_, or the source's for WithoutFile
};

// A new replacer with the global, file and static providers, for keeping in
// a Ctx or anywhere it must be shared.
std::shared_ptr<Replacer> NewReplacer();
// A new replacer with only the static values.
std::shared_ptr<Replacer> NewEmptyReplacer();

// Reports a file placeholder that could not be read: the path as written,
// the working directory (empty when unknown) and the error. The default
// writes one line to standard error; the logging setup installs one that
// logs "placeholder: failed to read file" at error level.
using FileReadFailureReporter = void (*)(std::string_view file, std::string_view working_dir,
                                         const lib::Error& err);
// Installs a reporter (nullptr restores the default); returns the previous one.
FileReadFailureReporter SetFileReadFailureReporter(FileReadFailureReporter reporter);

// Keys of the core's context values, each typed by what it carries.
template <class T>
using CtxKey = lib::async::Key<T>;
// The replacer of the current request or operation.
inline constexpr CtxKey<std::shared_ptr<Replacer>> kReplacerCtxKey{"replacer"};

}  // namespace ferni
