/*
 * Creates events and renders them, either as a CloudEvent or as one line of text. NewEvent fills
 * the private fields, and both renderings read them together with Data as it stands at that
 * moment, since the emitter may still hold the same map.
 */
#include "ferni/event.h"

#include "ferni/context.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"
#include "lib/time/clock.h"

namespace ferni {

lib::Result<Event> NewEvent(const Context& ctx, std::string_view name, std::shared_ptr<EventData> data) {
  lib::Result<lib::UUID> id = lib::UUID::NewRandom();
  if (!id) return lib::Errorf("generating new event ID: %v", id.error());
  Event e;
  e.Data = std::move(data);
  e.id_ = *id;
  e.ts_ = lib::Now();
  e.name_ = lib::ToLowerASCII(name);
  // A plain pointer that keeps nothing alive: CloudEvent and OriginID look up the module's ID
  // through it, so the module must outlive those calls.
  e.origin_ = ctx.GetModule();
  return e;
}

const lib::Error& ErrEventAborted() {
  static const lib::Error kError{"event aborted"};
  return kError;
}

CloudEvent Event::CloudEvent() const {
  // Qualified because inside this class the bare name means the method, not the struct.
  ferni::CloudEvent ce;
  ce.id = id_.String();
  ce.source = origin_ ? GetModuleID(origin_) : std::string("ferni");
  ce.specversion = "1.0";
  ce.type = name_;
  ce.time = ts_;
  ce.datacontenttype = "application/json";
  // an event without data carries null; data that cannot be encoded, nothing
  if (!Data) {
    ce.data = lib::json::RawJSON("null");
  } else if (lib::Result<std::string> encoded = lib::json::Marshal(*Data)) {
    ce.data = lib::json::RawJSON(std::move(*encoded));
  }
  return ce;
}

void FormatValue(std::string& out, const Event& e, const lib::FmtSpec& spec) {
  out += "{Aborted:";
  if (e.Aborted) out += e.Aborted.message();
  else out += "<nil>";
  out += " Data:";
  if (e.Data) {
    lib::json::Value::Object members;
    for (const auto& [k, v] : *e.Data) members.push_back({k, v});
    lib::json::FormatValue(out, lib::json::Value(std::move(members)), spec);
  } else {
    out += "map[]";
  }
  out += " ID:" + e.ID().String();
  out += " Timestamp:" + e.Timestamp().String();
  out += " Name:" + e.Name();
  out += " Origin:" + e.OriginID();
  out += "}";
}

}  // namespace ferni
