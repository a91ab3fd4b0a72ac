// The interface of event handler modules (namespace "events.handlers",
// named by the inline key "handler").
#pragma once

#include "ferni/context.h"
#include "ferni/event.h"

namespace ferni::fernievents {

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the emitter's task, possibly from several tasks at once.
  // Returning ErrEventAborted (or an error wrapping it) aborts the event.
  // ctx carries the event's placeholders in its replacer.
  virtual lib::Error Handle(const Context& ctx, Event event) = 0;
};

}  // namespace ferni::fernievents
