/*
 * Keeps a table from lower-cased event name to origin to handler list, and walks it for each
 * emitted event. Provision loads the handler modules into the subscriptions, Start passes these to
 * Subscribe, and Subscribe refuses once Start has succeeded, so Emit can read the table without a
 * lock. The empty string is the key for "all" at both levels. Handlers run one after another
 * inside Emit, sharing one derived context and one replacer; a finished context or an error
 * matching ErrEventAborted ends the walk early.
 */
#include "modules/fernievents/app.h"

#include <algorithm>

#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/parse.h"
#include "modules/fernievents/placeholders.h"

namespace ferni::fernievents {

namespace log = lib::log;
using lib::Errorf;

namespace {

// Event names are looked up lower-cased, as they are subscribed; most are
// already, and cost no copy.
std::string_view lowerName(std::string_view name, std::string& scratch) {
  // The result is a view of either name or scratch, so both must outlive it.
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return name;
  scratch = lib::ToLowerASCII(name);
  return scratch;
}

// The event's data in a log entry, encoded only when the entry is written.
class DataField final : public log::JSONMarshaler {
 public:
  explicit DataField(const std::shared_ptr<EventData>& data) : data_(data) {}
  lib::Error MarshalLogJSON(std::string& out) const override {
    if (!data_) {
      out += "null";
      return {};
    }
    // Encoded into its own string first, so that a failure appends nothing to out.
    lib::Result<std::string> encoded = lib::json::Marshal(*data_);
    if (!encoded) return encoded.error();
    out += *encoded;
    return {};
  }

 private:
  // A reference, not a copy: the pointer it was built from must live until the entry is written.
  const std::shared_ptr<EventData>& data_;
};

// Writes the entries of one event's delivery, each with the event's name
// (as emitted), ID, origin and data before its own fields.
class EventLog {
 public:
  EventLog(const log::Logger& logger, std::string_view name, const Event& event)
      : logger_(logger), name_(name), event_(event) {}

  template <class... F>
  void write(log::Level level, log::Message msg, F&&... fields) const {
    // Tested first, so that a disabled level does not pay for formatting the ID and origin.
    if (!logger_.Enabled(level)) return;
    const std::string id = event_.ID().String();
    const std::string origin = event_.OriginID();
    const DataField data(event_.Data);
    logger_.Log(level, msg, log::String("name", name_), log::String("id", id), log::String("origin", origin),
                log::Any("data", data), std::forward<F>(fields)...);
  }

 private:
  // All three members borrow from the caller, so an EventLog must not outlive the Emit call that
  // made it.
  const log::Logger& logger_;
  std::string_view name_;
  const Event& event_;
};

std::string handlerName(const Handler& h) {
  // On accepts any Handler, module or not; one that is no module has no ID and is named by its C++
  // type.
  if (auto* m = dynamic_cast<const Module*>(&h)) return GetModuleID(m);
  return lib::DemangledTypeName(typeid(h));
}

// The replacer the handlers of one event see: the emitter's placeholders
// (or the global ones when it has none), then the event's. A fresh one per
// event, so that no event's values outlive its delivery.
std::shared_ptr<Replacer> eventReplacer(const Context& ctx, const Event& event) {
  std::shared_ptr<Replacer> repl;
  const std::shared_ptr<Replacer>* outer = ctx.ctx().Value(kReplacerCtxKey);
  if (outer && *outer) {
    repl = NewEmptyReplacer();
    // The lambda holds its own shared_ptr, which keeps the outer replacer alive. The event's
    // placeholders are mapped onto the new replacer, never onto the emitter's.
    repl->Map([outer = *outer](std::string_view name) { return outer->Get(name); });
  } else {
    repl = NewReplacer();
  }
  repl->Map(eventPlaceholders(event));
  return repl;
}

}  // namespace

lib::Error Subscription::UnmarshalJSON(std::string_view raw) {
  if (lib::Error err = lib::json::StrictUnmarshalJSON(raw, lib::json::RecordOf<Subscription>(), this)) return err;
  handlers_listed_ = false;
  if (!handlers_raw.empty()) return {};
  // An empty list is told apart from a missing one by looking again.
  lib::Result<lib::json::Value> parsed = lib::json::Parse(raw);
  if (!parsed || !parsed->isObject()) return {};
  const lib::json::FieldDesc* handlers_field = lib::json::RecordOf<Subscription>().field("handlers_raw");
  for (const lib::json::Value::Member& m : parsed->object()) {
    // Keys go through the record's own lookup, so whatever spelling it maps to handlers_raw counts
    // here too. {"handlers":[]} sets the flag; a value that is not an array leaves it false.
    if (m.value.isArray() && lib::json::RecordOf<Subscription>().fieldForKey(m.name) == handlers_field)
      handlers_listed_ = true;
  }
  return {};
}

ModuleInfo App::FerniModule() const { return MakeModuleInfo<App>("events"); }

Error App::Provision(Context& ctx) {
  logger_ = ctx.Logger();
  table_.clear();
  for (Subscription& sub : subscriptions) {
    if (!sub.handlersListed()) continue;  // delivers to no one
    lib::Result<LoadedModules> loaded = ctx.LoadModule(sub, &Subscription::handlers_raw);
    if (!loaded) return Errorf("loading event subscriber modules: %v", loaded.error());
    for (const std::shared_ptr<Module>& m : loaded->list) {
      std::shared_ptr<Handler> h = std::dynamic_pointer_cast<Handler>(m);
      if (!h) Panic(lib::Sprintf("module %s is not an event handler", GetModuleID(m.get())));
      sub.handlers.push_back(std::move(h));
    }
    // Reached when "handlers" was given as []: handlersListed() is true, yet nothing was loaded.
    if (sub.handlers.empty()) return Error("no handlers defined");
  }
  return {};
}

Error App::Start() {
  for (Subscription& sub : subscriptions) {
    if (Error err = Subscribe(sub)) return err;
  }
  // Set last, because Subscribe refuses as soon as it is true. If a subscription fails, it stays
  // false.
  started_ = true;
  return {};
}

Error App::Subscribe(Subscription& sub) {
  if (started_) return Error("events already started; new subscriptions closed");
  // The empty string stands for all events here and all origins below. Both are written into the
  // caller's subscription.
  if (sub.events.empty()) sub.events.emplace_back();
  if (sub.modules.empty()) sub.modules.emplace_back();
  for (const std::string& event_name : sub.events) {
    HandlersByOrigin& by_origin = table_[lib::ToLowerASCII(event_name)];
    for (const std::string& module_id : sub.modules) {
      HandlerList& list = by_origin[module_id];
      // Appends without removing duplicates, so handlers under one key run in subscription order,
      // and events ["go","GO"] puts the same handlers under "go" twice.
      list.insert(list.end(), sub.handlers.begin(), sub.handlers.end());
    }
  }
  return {};
}

Error App::On(std::string_view event_name, std::shared_ptr<Handler> handler) {
  // Emit dereferences the table's handlers without a check, so a null one must be turned away
  // here.
  if (!handler) return Error("no handler given");
  Subscription sub;
  sub.events.emplace_back(event_name);
  sub.handlers.push_back(std::move(handler));
  return Subscribe(sub);
}

bool App::ShouldEmit(std::string_view event_name) const {
  std::string scratch;
  // Origins are not looked at, so true may still mean that no handler matches. The empty view
  // finds the all-events entry.
  if (table_.contains(lowerName(event_name, scratch)) || table_.contains(std::string_view())) return true;
  return logger_.Enabled(log::Level::kDebug);
}

Event App::Emit(const Context& ctx, std::string_view event_name, std::shared_ptr<EventData> data) {
  Event event;
  if (lib::Result<Event> made = NewEvent(ctx, event_name, std::move(data))) {
    event = std::move(*made);
  } else {
    logger_.Error("failed to create event", log::String("name", event_name), log::Err(made.error()));
  }
  if (!ShouldEmit(event_name)) return event;

  const EventLog elog(logger_, event_name, event);
  // Built after the ShouldEmit test, so an event that nobody hears costs no replacer.
  const Context handler_ctx = ctx.WithValue(kReplacerCtxKey, eventReplacer(ctx, event));
  elog.write(log::Level::kDebug, "event");

  std::string scratch;
  const std::string_view name = lowerName(event_name, scratch);
  // A named local, because module_id below is a view into it.
  const std::string origin = event.OriginID();
  const std::string_view lookups[] = {name, std::string_view()};
  // A nameless event would look up the all-events key twice and call its handlers twice, hence the
  // single pass.
  for (size_t i = 0; i < (name.empty() ? 1 : 2); i++) {
    auto by_name = table_.find(lookups[i]);
    if (by_name == table_.end()) continue;
    // the origin, each namespace above it, then all origins
    std::string_view module_id = origin;
    while (true) {
      // For origin "a.b.c" the keys tried are "a.b.c", "a.b", "a" and "". Cutting at dots means
      // that "a.b.cc" never matches a subscription to "a.b.c". An event without origin tries only
      // "".
      if (auto by_origin = by_name->second.find(module_id); by_origin != by_name->second.end()) {
        for (const std::shared_ptr<Handler>& handler : by_origin->second) {
          // Tested before each handler, so a context that ends during one handler stops the next.
          // Aborted stays unset in that case.
          if (handler_ctx.Done()) {
            elog.write(log::Level::kError, "context canceled; event handling stopped");
            return event;
          }
          // The level is tested here as well, so that handlerName is not worked out for an entry
          // nobody writes.
          if (logger_.Enabled(log::Level::kDebug)) {
            elog.write(log::Level::kDebug, "invoking subscribed handler", log::String("subscribed_to", lookups[i]),
                       log::OwnedString("handler", handlerName(*handler)));
          }
          Error err = handler->Handle(handler_ctx, event);
          if (!err) continue;
          const bool aborted = lib::Is(err, ErrEventAborted());
          elog.write(log::Level::kError, "handler error", log::Err(err), log::Bool("aborted", aborted));
          // A plain error is only logged and delivery goes on. An abort also skips the wider
          // origins and the all-events pass.
          if (aborted) {
            event.Aborted = err;
            return event;
          }
        }
      }
      // Tested after the lookup, since the empty key must still be tried once for the all-origins
      // subscribers.
      if (module_id.empty()) break;
      size_t dot = module_id.rfind('.');
      module_id = dot == std::string_view::npos ? std::string_view() : module_id.substr(0, dot);
    }
  }
  return event;
}

FERNI_REGISTER_MODULE(App);

}  // namespace ferni::fernievents
