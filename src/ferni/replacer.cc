#include "ferni/replacer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ferni/replacer_internal.h"
#include "lib/base/format.h"

namespace ferni {

using replacer_internal::FileCache;
using replacer_internal::kFilePrefix;

Replacer::Replacer() : builtins_(kGlobalProvider | kFileProvider | kStaticProvider), static_(&own_static_) {}

Replacer::Replacer(EmptyReplacerTag) : builtins_(kStaticProvider), static_(&own_static_) {}

Replacer::Replacer(WithoutFileTag, const Replacer& source)
    : builtins_(source.builtins_ & ~kFileProvider),
      inline_funcs_(source.inline_funcs_),
      inline_count_(source.inline_count_),
      more_funcs_(source.more_funcs_),
      static_(source.static_) {}

Replacer Replacer::WithoutFile() const { return Replacer(WithoutFileTag{}, *this); }

std::shared_ptr<Replacer> NewReplacer() { return std::make_shared<Replacer>(); }

std::shared_ptr<Replacer> NewEmptyReplacer() { return std::make_shared<Replacer>(kEmptyReplacer); }

void Replacer::Map(ReplacerFunc fn) {
  if (inline_count_ < kInlineFuncs) inline_funcs_[inline_count_++] = std::move(fn);
  else more_funcs_.push_back(std::move(fn));
}

void Replacer::Set(std::string_view name, PlaceholderValue value) {
  std::lock_guard lock(static_->mu);
  // One search: handlers set many values per request.
  auto& values = static_->values;
  auto it = values.lower_bound(name);
  if (it != values.end() && it->first == name) it->second = std::move(value);
  else values.emplace_hint(it, std::string(name), std::move(value));
}

void Replacer::Delete(std::string_view name) {
  std::lock_guard lock(static_->mu);
  if (auto it = static_->values.find(name); it != static_->values.end()) static_->values.erase(it);
}

void Replacer::DeleteByPrefix(std::string_view prefix) {
  std::lock_guard lock(static_->mu);
  // The names with the prefix are one run of the ordered map.
  auto& values = static_->values;
  auto first = values.lower_bound(prefix);
  auto last = first;
  while (last != values.end() && std::string_view(last->first).starts_with(prefix)) ++last;
  values.erase(first, last);
}

std::optional<PlaceholderValue> Replacer::fromStatic(std::string_view name) const {
  std::lock_guard lock(static_->mu);
  if (builtins_ & kStaticProvider) {
    if (auto it = static_->values.find(name); it != static_->values.end()) return it->second;
  }
  for (const ReplacerProvider* p = static_->owned.get(); p != nullptr; p = p->next_.get())
    if (auto v = p->Lookup(name)) return v;
  return std::nullopt;
}

ReplacerProvider* Replacer::FindProvider(const void* key) const {
  // A request asks for the same provider several times in a row.
  if (ReplacerProvider* last = static_->last_provider.load(std::memory_order_acquire); last && last->key_ == key)
    return last;
  std::lock_guard lock(static_->mu);
  for (ReplacerProvider* p = static_->owned.get(); p != nullptr; p = p->next_.get()) {
    if (p->key_ == key) {
      static_->last_provider.store(p, std::memory_order_release);
      return p;
    }
  }
  return nullptr;
}

ReplacerProvider& Replacer::AddProvider(const void* key, std::unique_ptr<ReplacerProvider> p) {
  std::lock_guard lock(static_->mu);
  p->key_ = key;
  p->next_ = std::move(static_->owned);
  static_->owned = std::move(p);
  static_->last_provider.store(static_->owned.get(), std::memory_order_release);
  return *static_->owned;
}

std::optional<PlaceholderValue> Replacer::Get(std::string_view name) const {
  if (builtins_ & kGlobalProvider) {
    if (auto v = replacer_internal::GlobalPlaceholder(name)) return v;
  }
  if ((builtins_ & kFileProvider) && name.starts_with(kFilePrefix)) {
    return replacer_internal::FilePlaceholder(name.substr(kFilePrefix.size()));
  }
  if (auto v = fromStatic(name)) return v;
  for (uint8_t i = 0; i < inline_count_; ++i) {
    if (auto v = inline_funcs_[i](name)) return v;
  }
  for (const ReplacerFunc& fn : more_funcs_) {
    if (auto v = fn(name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Replacer::GetString(std::string_view name) const {
  auto v = Get(name);
  if (!v) return std::nullopt;
  return ToString(*v);
}

namespace {

// Finds the brace that closes a placeholder opened at `from`: the first "}"
// at or after it, skipping escaped ones unless one is the last byte. Openings
// only move forward and every "}" of one skipped run resolves alike, so the
// answers are remembered: a run of opening braces costs one scan of the
// input, not one each.
class CloseFinder {
 public:
  explicit CloseFinder(std::string_view input) : in_(input) {}

  // The closing brace's position, or npos when there is none.
  size_t find(size_t from) {
    if (searched_ && (first_ == npos || first_ >= from)) return resolved_;
    const size_t first = in_.find('}', from);
    const bool same_run = searched_ && first != npos && (resolved_ == npos || first <= resolved_);
    if (!same_run) resolved_ = resolve(first);
    first_ = first;
    searched_ = true;
    return resolved_;
  }

 private:
  static constexpr size_t npos = std::string_view::npos;

  size_t resolve(size_t end) const {
    if (end == npos) return npos;
    while (end > 0 && end < in_.size() - 1 && in_[end - 1] == '\\') {
      end = in_.find('}', end + 1);
      if (end == npos) return npos;
    }
    return end;
  }

  std::string_view in_;
  bool searched_ = false;
  size_t first_ = npos;     // the first "}" at or after the last search start
  size_t resolved_ = npos;  // the closing brace that first_ leads to
};

size_t findByte(std::string_view s, char c, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* p = std::memchr(s.data() + from, c, s.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

// The positions of braces, in order, found by memchr for each kind apart.
class BraceFinder {
 public:
  explicit BraceFinder(std::string_view input)
      : in_(input), open_(findByte(input, '{', 0)), close_(findByte(input, '}', 0)) {}

  // The first brace at or after from; npos when none is left.
  size_t next(size_t from) {
    if (open_ < from) open_ = findByte(in_, '{', from);
    if (close_ < from) close_ = findByte(in_, '}', from);
    return std::min(open_, close_);
  }

 private:
  std::string_view in_;
  // The first of each at or after the last search (npos sorts last).
  size_t open_;
  size_t close_;
};

}  // namespace

lib::Error Replacer::replace(std::string_view input, const Mode& mode, std::string& out, bool& unchanged) const {
  BraceFinder braces(input);
  const size_t first_brace = braces.next(0);
  if (first_brace == std::string_view::npos) {
    unchanged = true;
    return {};
  }
  unchanged = false;
  out.clear();
  out.reserve(input.size());

  const bool file_cached = builtins_ & kFileProvider;
  std::optional<FileCache> file_cache;  // made at the first file placeholder
  CloseFinder closer(input);
  size_t last = 0;  // input before this is already in out
  int unclosed = 0;
  PlaceholderValue holder;

  // Only braces matter; the bytes between them are copied in runs.
  for (size_t i = first_brace; i < input.size(); i = braces.next(i + 1)) {
    // An escaped brace is text: drop the backslash, keep the brace.
    if (i > 0 && input[i - 1] == '\\') {
      out.append(input.substr(last, i - 1 - last));
      last = i;
      continue;
    }
    if (input[i] != '{') continue;
    if (unclosed > kMaxUnclosed) return lib::Error("too many unclosed placeholders");

    const size_t end = closer.find(i);
    if (end == std::string_view::npos) {
      ++unclosed;
      continue;
    }

    out.append(input.substr(last, i - last));
    const std::string_view name = input.substr(i + 1, end - i - 1);

    const bool is_file = file_cached && name.starts_with(kFilePrefix);
    std::optional<PlaceholderValue> found = is_file ? std::optional<PlaceholderValue>() : Get(name);
    const PlaceholderValue* value = found ? &*found : nullptr;
    if (is_file) {
      if (!file_cache) file_cache.emplace();
      value = file_cache->get(name, holder, [this](std::string_view n) { return Get(n); });
    }

    if (value == nullptr) {
      if (mode.err_on_unknown) return lib::Errorf("unrecognized placeholder %s%s%s", "{", name, "}");
      if (!mode.unknown_as_empty) {
        // Left as written; scanning goes on inside it, so a known
        // placeholder nested in an unknown one is still replaced.
        last = i;
        continue;
      }
      value = &found.emplace();
    }

    if (mode.fn) {
      // The function may change the value: give it one of our own.
      PlaceholderValue* own = found ? &*found : &holder;
      if (own != value) *own = *value;
      if (lib::Error err = (*mode.fn)(name, *own)) return err;
      value = own;
    }

    const size_t before = out.size();
    AppendToString(out, *value);
    if (out.size() == before) {
      if (mode.err_on_empty) return lib::Errorf("evaluated placeholder %s%s%s is empty", "{", name, "}");
      out.append(mode.empty);
    }

    i = end;
    last = end + 1;
  }
  out.append(input.substr(last));
  return {};
}

std::string Replacer::replaceToString(std::string_view input, const Mode& mode) const {
  std::string out;
  bool unchanged = false;
  // Only the limit of unclosed braces can fail here: the result is empty.
  if (replace(input, mode, out, unchanged)) return {};
  if (unchanged) return std::string(input);
  return out;
}

std::string_view Replacer::replaceToView(std::string_view input, const Mode& mode, std::string& scratch) const {
  bool unchanged = false;
  if (replace(input, mode, scratch, unchanged)) {
    scratch.clear();
    return {};
  }
  if (unchanged) return input;
  return scratch;
}

lib::Result<std::string> Replacer::replaceOrError(std::string_view input, const Mode& mode) const {
  std::string out;
  bool unchanged = false;
  if (lib::Error err = replace(input, mode, out, unchanged)) return err;
  if (unchanged) return std::string(input);
  return out;
}

std::string Replacer::ReplaceKnown(std::string_view input, std::string_view empty) const {
  return replaceToString(input, Mode{.empty = empty});
}

std::string Replacer::ReplaceAll(std::string_view input, std::string_view empty) const {
  return replaceToString(input, Mode{.empty = empty, .unknown_as_empty = true});
}

std::string_view Replacer::ReplaceKnown(std::string_view input, std::string_view empty, std::string& scratch) const {
  return replaceToView(input, Mode{.empty = empty}, scratch);
}

std::string_view Replacer::ReplaceAll(std::string_view input, std::string_view empty, std::string& scratch) const {
  return replaceToView(input, Mode{.empty = empty, .unknown_as_empty = true}, scratch);
}

lib::Result<std::string> Replacer::ReplaceOrErr(std::string_view input, bool err_on_empty,
                                                bool err_on_unknown) const {
  return replaceOrError(input, Mode{.err_on_empty = err_on_empty, .err_on_unknown = err_on_unknown});
}

lib::Result<std::string> Replacer::ReplaceFunc(std::string_view input, const ReplacementFunc& fn) const {
  return replaceOrError(input, Mode{.unknown_as_empty = true, .fn = &fn});
}

}  // namespace ferni
