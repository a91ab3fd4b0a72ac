// The event.* placeholders that handlers see while an event is delivered.
#pragma once

#include "ferni/event.h"
#include "ferni/replacer.h"

namespace ferni::fernievents {

// A provider answering "event", "event.id", "event.name", "event.time",
// "event.time_unix" (milliseconds), "event.module", "event.data" and
// "event.data.<key>" (when the data has that key) for this event.
ReplacerFunc eventPlaceholders(Event event);

// A JSON value as a placeholder value: texts, numbers and booleans as
// themselves, null as no value, arrays and objects as objects.
PlaceholderValue placeholderFromJSON(const lib::json::Value& v);

}  // namespace ferni::fernievents
