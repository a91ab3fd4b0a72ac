// Events: named announcements that something happened (a configuration
// started, a certificate was obtained), with the emitter's data, delivered by
// the events app to the handlers that subscribed to them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ferni/modules.h"
#include "lib/base/uuid.h"
#include "lib/json/record.h"
#include "lib/json/value.h"
#include "lib/time/time.h"

namespace ferni {

class Context;

// An event's data: names to JSON values.
using EventData = std::map<std::string, lib::json::Value, std::less<>>;

// An event in the CloudEvents 1.0 JSON form.
struct CloudEvent {
  std::string id;
  std::string source;
  std::string specversion;
  std::string type;
  lib::Time time;
  std::string datacontenttype;
  lib::json::RawJSON data;
};
FERNI_JSON_FIELDS(CloudEvent, (id, "id"), (source, "source"), (specversion, "specversion"), (type, "type"),
                  (time, "time"), (datacontenttype, "datacontenttype", omitempty), (data, "data", omitempty));

class Event {
 public:
  // The error of the handler that aborted the event; empty otherwise.
  lib::Error Aborted;
  // The emitter's data, shared with the emitter (not a copy); may be null.
  std::shared_ptr<EventData> Data;

  const lib::UUID& ID() const { return id_; }
  const lib::Time& Timestamp() const { return ts_; }
  // Lower-cased.
  const std::string& Name() const { return name_; }
  // The module that emitted the event; nullptr for the core's own events.
  Module* Origin() const { return origin_; }
  // The origin's module ID; empty without an origin.
  std::string OriginID() const { return origin_ ? GetModuleID(origin_) : std::string(); }

  ferni::CloudEvent CloudEvent() const;

 private:
  friend lib::Result<Event> NewEvent(const Context& ctx, std::string_view name, std::shared_ptr<EventData> data);

  lib::UUID id_;
  lib::Time ts_;
  std::string name_;
  Module* origin_ = nullptr;
};

// A new event: a random ID, the lower-cased name, the current time, and as
// origin the module on whose behalf ctx acts (none for the core).
lib::Result<Event> NewEvent(const Context& ctx, std::string_view name, std::shared_ptr<EventData> data);

// "event aborted": a handler that returns this, or an error wrapping it,
// aborts the event.
const lib::Error& ErrEventAborted();

// The default text form of an event (placeholders, logs).
void FormatValue(std::string& out, const Event& e, const lib::FmtSpec& spec);

}  // namespace ferni
