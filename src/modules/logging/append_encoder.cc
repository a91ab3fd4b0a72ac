/*
 * Writes log entries through a wrapped encoder after adding a configured set of fields to them.
 * Provision turns the configured JSON values into typed items once, and NewEncoder hands them,
 * shared and read-only, to an encoder around a clone of the wrapped one. For each entry that
 * encoder adds the entry's own fields and then the items to a fresh clone, looking placeholders up
 * at that moment. The Voviridod reader fills the same two settings that the JSON form has, so it
 * must run before Provision.
 */
#include "modules/logging/append_encoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ferni/context.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"
#include "lib/log/field_record.h"
#include "lib/log/forwarding_encoder.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/wrapped_encoder.h"

namespace ferni::logging {

namespace log = lib::log;
namespace json = lib::json;

FERNI_REGISTER_MODULE(AppendEncoder);

// Filled in by Provision and constant from then on, which lets clones share it without copying.
struct AppendEncoder::Appended {
  struct Item {
    enum class Kind : uint8_t { kPlaceholder, kString, kInt, kUint, kFloat, kBool, kNull, kJSON };
    std::string name;
    // Tells which of the members below holds the value; the others keep their defaults.
    Kind kind = Kind::kNull;
    std::string text;  // the placeholder's name, the string, or JSON text
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    std::shared_ptr<const log::RecordedJSON> json;
  };
  // In order of name, since they are filled from a std::map.
  std::vector<Item> items;
  // Null in the empty set that NewEncoder falls back on; it is dereferenced only for an item, and
  // that set has none.
  std::shared_ptr<Replacer> repl;
};

namespace {

using Item = AppendEncoder::Appended::Item;

// A text that is one whole placeholder: non-empty, braces at both ends,
// exactly one opening brace.
bool isPlaceholder(std::string_view s) {
  // Closing braces are not counted. "{system.hostname}" passes, "{a}{b}" fails on its second
  // opening brace, and "a {b}" fails on its first character; the last two stay plain text.
  return !s.empty() && s.front() == '{' && s.back() == '}' && std::count(s.begin(), s.end(), '{') == 1;
}

// Sorts a configured value into its kind once, so that writing an entry needs no more parsing.
// Arrays and objects are even encoded here, and only their finished text is used later.
Item itemOf(const std::string& name, const json::Value& v) {
  Item item;
  item.name = name;
  switch (v.kind()) {
    case json::Kind::kNull:
      item.kind = Item::Kind::kNull;
      break;
    case json::Kind::kBool:
      item.kind = Item::Kind::kBool;
      item.b = v.boolean();
      break;
    case json::Kind::kString:
      if (isPlaceholder(v.string())) {
        item.kind = Item::Kind::kPlaceholder;
        // The replacer is asked for the bare name: "{system.hostname}" is kept as system.hostname.
        item.text = std::string(lib::Trim(v.string(), "{}"));
      } else {
        item.kind = Item::Kind::kString;
        item.text = v.string();
      }
      break;
    case json::Kind::kNumber: {
      const json::Number& n = v.number();
      // The narrowest reading is tried first, to keep whole numbers exact: 5 becomes an int64,
      // 18446744073709551615 is too large for that and becomes a uint64, and 1.5 is left for
      // double. A number that none of the three can hold is written as 0.
      if (auto i = n.toInt64()) {
        item.kind = Item::Kind::kInt;
        item.i = *i;
      } else if (auto u = n.toUint64()) {
        item.kind = Item::Kind::kUint;
        item.u = *u;
      } else {
        item.kind = Item::Kind::kFloat;
        item.d = n.toDouble().value_or(0);
      }
      break;
    }
    case json::Kind::kArray:
    case json::Kind::kObject: {
      item.kind = Item::Kind::kJSON;
      // As a decoded generic value is written again: members sorted, no
      // HTML escapes.
      json::EncodeOptions opts;
      opts.sort_keys = true;
      opts.escape_html = false;
      Result<std::string> text = json::Encode(v, opts);
      // A value that cannot be encoded is recorded as null, so json is set for each item of this
      // kind.
      item.json = std::make_shared<const log::RecordedJSON>(text ? std::move(*text) : std::string("null"));
      break;
    }
  }
  return item;
}

// Uses the encoder call that matches the value's own type, so a number or boolean from a
// placeholder is not turned into a quoted string.
void addPlaceholderValue(log::ObjectEncoder& enc, std::string_view key, const PlaceholderValue& v) {
  using K = PlaceholderValue::Kind;
  switch (v.kind()) {
    case K::kNull:
      (void)enc.AddReflected(key, nullptr);
      return;
    case K::kString:
      enc.AddString(key, v.text());
      return;
    case K::kBytes: {
      const std::string_view b = v.text();
      // Only a view of the value's bytes in another type; v must outlive the call.
      enc.AddBinary(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
      return;
    }
    case K::kByte:
      enc.AddUint64(key, v.byte());
      return;
    case K::kBool:
      enc.AddBool(key, v.boolean());
      return;
    case K::kInt:
      enc.AddInt64(key, v.int64());
      return;
    case K::kUint:
      enc.AddUint64(key, v.uint64());
      return;
    case K::kFloat64:
      enc.AddFloat64(key, v.float64());
      return;
    case K::kFloat32:
      // The value is handed out as a double; narrowing it again lets the encoder write it with the
      // digits of a float.
      enc.AddFloat32(key, static_cast<float>(v.float64()));
      return;
    case K::kTime:
      enc.AddTime(key, v.time());
      return;
    case K::kDuration:
      enc.AddDuration(key, v.duration());
      return;
    case K::kError:
      log::NamedError(key, v.error()).AddTo(enc);
      return;
    case K::kRunes:
    case K::kObject:
      // These two have no encoder call of their own here and are written as their text.
      enc.AddString(key, ToString(v));
      return;
  }
}

// Set while this thread looks a placeholder up: a lookup that logs (a file
// that cannot be read) must not look it up again for its own entry.
thread_local bool t_looking_up = false;

void addItem(log::ObjectEncoder& enc, const Item& item, const Replacer& repl) {
  switch (item.kind) {
    case Item::Kind::kPlaceholder: {
      // A nested entry on the same thread gets null for its placeholders, which ends the recursion
      // after one level. The check covers all placeholders, not just the one being looked up.
      if (t_looking_up) {
        (void)enc.AddReflected(item.name, nullptr);
        return;
      }
      // The flag spans the lookup alone, so it is down again by the time the value is written.
      t_looking_up = true;
      std::optional<PlaceholderValue> v = repl.Get(item.text);
      t_looking_up = false;
      // An unknown placeholder is written as null; the field is not left out.
      addPlaceholderValue(enc, item.name, v ? *v : PlaceholderValue());
      return;
    }
    case Item::Kind::kString:
      enc.AddString(item.name, item.text);
      return;
    case Item::Kind::kInt:
      enc.AddInt64(item.name, item.i);
      return;
    case Item::Kind::kUint:
      enc.AddUint64(item.name, item.u);
      return;
    case Item::Kind::kFloat:
      enc.AddFloat64(item.name, item.d);
      return;
    case Item::Kind::kBool:
      enc.AddBool(item.name, item.b);
      return;
    case Item::Kind::kNull:
      (void)enc.AddReflected(item.name, nullptr);
      return;
    case Item::Kind::kJSON:
      (void)enc.AddReflected(item.name, item.json.get());
      return;
  }
}

// The encoder made for a core. It overrides only cloning and the writing of an entry; the rest is
// left to the ForwardingEncoder base.
class AppendingEncoder final : public log::ForwardingEncoder {
 public:
  AppendingEncoder(std::shared_ptr<const AppendEncoder::Appended> appended, std::unique_ptr<log::Encoder> wrapped)
      : ForwardingEncoder(std::move(wrapped)), appended_(std::move(appended)) {}

  std::unique_ptr<log::Encoder> Clone() const override {
    // The wrapped encoder is cloned because it collects fields of its own; the items do not change
    // and are shared.
    return std::make_unique<AppendingEncoder>(appended_, wrapped_->Clone());
  }

  Error EncodeEntry(const log::Entry& entry, std::span<const log::Field> fields, std::string& out) const override {
    // With nothing to append, the entry goes straight through and the clone is saved.
    if (appended_->items.empty()) return wrapped_->EncodeEntry(entry, fields, out);
    // Fields added to an encoder stay in it, and this method is const and runs once for each
    // entry. Adding them to a clone keeps one entry's fields out of the next.
    std::unique_ptr<log::Encoder> clone = wrapped_->Clone();
    for (const log::Field& f : fields) f.AddTo(*clone);
    for (const Item& item : appended_->items) addItem(*clone, item, *appended_->repl);
    // The entry's fields are already in the clone, so none are passed on; passing them again would
    // write them twice.
    return clone->EncodeEntry(entry, {}, out);
  }


 private:
  std::shared_ptr<const AppendEncoder::Appended> appended_;
};

}  // namespace

ModuleInfo AppendEncoder::FerniModule() const {
  return MakeModuleInfo<AppendEncoder>("ferni.logging.encoders.append");
}

// Builds the items before the wrapped encoder is loaded, and calls settingsChanged only when both
// are in place. If the wrapped encoder fails to load, its error is returned and that call is
// skipped.
Error AppendEncoder::Provision(Context& ctx) {
  auto appended = std::make_shared<Appended>();
  appended->repl = NewReplacer();
  for (const auto& [name, value] : fields) appended->items.push_back(itemOf(name, value));
  appended_ = std::move(appended);
  if (Error err = wrapped_.Provision(ctx, *this, &AppendEncoder::wrapped_raw, "loading fallback encoder module"))
    return err;
  settingsChanged();
  return {};
}

Error AppendEncoder::ConfigureDefaultFormat(const WriterOpener& writer) {
  Error err = wrapped_.ConfigureDefaultFormat(writer);
  // Called on failure as well, before the error is handed back.
  settingsChanged();
  return err;
}

std::unique_ptr<log::Encoder> AppendEncoder::NewEncoder() const {
  // Stands in for the items while Provision has not run, and makes the encoder a plain
  // pass-through. It is allocated once and not freed, so it stays usable while the program shuts
  // down.
  static const auto* none = new std::shared_ptr<const Appended>(std::make_shared<const Appended>());
  return std::make_unique<AppendingEncoder>(appended_ ? appended_ : *none, wrapped_.encoder().Clone());
}

namespace {

// NAME VALUE, the dispenser standing on NAME; a later line for the same name
// wins.
Error unmarshalAppendedField(voviridod::Dispenser& d, std::map<std::string, json::Value>& fields) {
  // Copied, because AllArgs moves the cursor on to the value.
  const std::string name = d.Val();
  std::string text;
  // Exactly one value must follow: "s two words" without quotes is refused, as is a name alone.
  if (!d.AllArgs(&text)) return d.ArgErr();
  // ScalarVal reads the token under the cursor, now the value, and gives it a type: 5 becomes a
  // number, while a quoted "5" stays text.
  json::Value value = std::visit(
      [&](const auto& v) -> json::Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no infinities or NaN: such a token stays text.
          return std::isfinite(v) ? json::Value(v) : json::Value(text);
        } else {
          return json::Value(v);
        }
      },
      d.ScalarVal());
  fields.insert_or_assign(name, std::move(value));
  return {};
}

}  // namespace

// Only wrap, and fields without a value, have a meaning of their own; another word is taken as the
// name of a field. A misspelled subdirective with one value is therefore accepted as a field.
Error AppendEncoder::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  // The module takes nothing on its own line, only a block.
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "wrap") {
      if (Error err = unmarshalWrappedEncoder(d, wrapped_raw)) return err;
    } else if (sub == "fields" && d.CountRemainingArgs() == 0) {
      // "fields" with a value is a field of that name.
      for (int inner = d.Nesting(); d.NextBlock(inner);) {
        // No word is special in here, so "wrap x" inside the block makes a field called wrap.
        if (Error err = unmarshalAppendedField(d, fields)) return err;
      }
    } else if (Error err = unmarshalAppendedField(d, fields)) {
      return err;
    }
  }
  return {};
}

}  // namespace ferni::logging
