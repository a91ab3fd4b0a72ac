// The events app: delivers each emitted event, on the emitter's task, to the
// handlers subscribed to its name (or to all events) and to its origin module
// (or a namespace above it, or all origins).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/config.h"
#include "ferni/context.h"
#include "ferni/event.h"
#include "ferni/modules.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernievents/handler.h"

namespace ferni::fernievents {

struct Subscription {
  // Event names; empty means all events. Names match without regard to case.
  std::vector<std::string> events;
  // Origins: module IDs or namespaces; empty means all origins.
  std::vector<std::string> modules;
  std::vector<lib::json::RawJSON> handlers_raw;
  // The loaded handlers, in the order of handlers_raw.
  std::vector<std::shared_ptr<Handler>> handlers;

  // Strict decoding that also notes whether "handlers" was given (an empty
  // list is an error, a missing one is not).
  lib::Error UnmarshalJSON(std::string_view raw);
  bool handlersListed() const { return handlers_listed_ || !handlers_raw.empty(); }

 private:
  bool handlers_listed_ = false;
};
FERNI_JSON_FIELDS(Subscription, (events, "events", omitempty), (modules, "modules", omitempty),
                  (handlers_raw, "handlers", omitempty, module("events.handlers", "handler")));

class App final : public Module, public Provisioner, public ferni::App, public EventEmitter {
 public:
  std::vector<Subscription> subscriptions;

  ModuleInfo FerniModule() const override;
  // Loads every subscription's handlers; the delivery table starts empty.
  Error Provision(Context& ctx) override;
  // Subscribes the configured subscriptions; afterwards no more are taken.
  Error Start() override;
  Error Stop() override { return {}; }

  // Adds the subscription's handlers to the delivery table (an empty event or
  // module list is first set to all events, all origins).
  Error Subscribe(Subscription& sub);
  // Subscribes one handler to one event name from all origins.
  Error On(std::string_view event_name, std::shared_ptr<Handler> handler);

  // Whether emitting this event could reach anyone: a subscriber to it or to
  // all events, or the debug log.
  bool ShouldEmit(std::string_view event_name) const;
  // Makes the event and delivers it synchronously; a handler's abort is in
  // the returned event's Aborted.
  Event Emit(const Context& ctx, std::string_view event_name, std::shared_ptr<EventData> data);

  // The core's events ("started", "stopping").
  void EmitEvent(Context& ctx, std::string_view event_name) override { Emit(ctx, event_name, nullptr); }

 private:
  using HandlerList = std::vector<std::shared_ptr<Handler>>;
  using HandlersByOrigin = std::map<std::string, HandlerList, std::less<>>;

  // Read without a lock once started: only written while setting up.
  std::map<std::string, HandlersByOrigin, std::less<>> table_;
  lib::log::Logger logger_;
  bool started_ = false;
};
FERNI_JSON_FIELDS(App, (subscriptions, "subscriptions", omitempty));

}  // namespace ferni::fernievents
