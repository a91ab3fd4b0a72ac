/*
 * Answers event.* placeholder names from one event. eventPlaceholders moves its event into the
 * function it returns, so the answers do not depend on the caller's copy, and compares names one
 * by one; a name it does not know yields nullopt. Entries of the event's data go through
 * placeholderFromJSON.
 */
#include "modules/fernievents/placeholders.h"

namespace ferni::fernievents {

PlaceholderValue placeholderFromJSON(const lib::json::Value& v) {
  switch (v.kind()) {
    case lib::json::Kind::kNull:
      return {};
    case lib::json::Kind::kBool:
      return v.boolean();
    case lib::json::Kind::kString:
      return v.string();
    // The first representation that fits wins: -5 becomes an int64_t, 18446744073709551615 fits
    // only uint64_t, 1.5 becomes a double, and the rest keep their text.
    case lib::json::Kind::kNumber: {
      const lib::json::Number& n = v.number();
      if (std::optional<int64_t> i = n.toInt64()) return *i;
      if (std::optional<uint64_t> u = n.toUint64()) return *u;
      if (std::optional<double> d = n.toDouble()) return *d;
      return std::string(n.text());
    }
    case lib::json::Kind::kArray:
    case lib::json::Kind::kObject:
      break;
  }
  return PlaceholderValue::Of(v);
}

ReplacerFunc eventPlaceholders(Event event) {
  return [event = std::move(event)](std::string_view name) -> std::optional<PlaceholderValue> {
    constexpr std::string_view kDataPrefix = "event.data.";
    if (!name.starts_with("event")) return std::nullopt;
    if (name == "event") return PlaceholderValue::Of(event);
    if (name == "event.id") return event.ID().String();
    if (name == "event.name") return event.Name();
    if (name == "event.time") return event.Timestamp();
    if (name == "event.time_unix") return event.Timestamp().UnixMilli();
    if (name == "event.module") return event.OriginID();
    if (name == "event.data") {
      lib::json::Value::Object members;
      if (event.Data)
        for (const auto& [key, value] : *event.Data) members.push_back({key, value});
      return PlaceholderValue::Of(lib::json::Value(std::move(members)));
    }
    if (name.starts_with(kDataPrefix) && event.Data) {
      // The rest of the name is one key, not a path: event.data.a.b looks up "a.b".
      auto it = event.Data->find(name.substr(kDataPrefix.size()));
      if (it != event.Data->end()) return placeholderFromJSON(it->second);
    }
    return std::nullopt;
  };
}

}  // namespace ferni::fernievents
