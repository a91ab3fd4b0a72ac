/*
 * Turns the option's block into an App value and encodes that as JSON; no handler is subscribed
 * here. Each "on" line has its handler module parse its own arguments and block, then stores the
 * module as JSON in a new Subscription. The result is wrapped under the app name "events".
 */
#include "modules/fernievents/events_option.h"

#include "ferniconfig/httpfernifile/global_options.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "modules/fernievents/app.h"

namespace ferni::fernievents {

namespace vov = ferniconfig::voviridod;

FERNI_REGISTER_GLOBAL_OPTION("events", parseApp);

lib::Result<std::any> parseApp(vov::Dispenser& d, const std::any& /*existing*/) {
  d.Next();  // the option's name
  App app;
  while (d.NextBlock(0)) {
    if (d.Val() != "on" || d.CountRemainingArgs() < 2) return d.ArgErr();
    d.NextArg();
    std::string event_name = d.Val();
    // The delivery table uses the empty string for all events, so "*" is stored as "".
    if (event_name == "*") event_name.clear();
    d.NextArg();
    const std::string handler_name = d.Val();
    lib::Result<std::shared_ptr<Module>> handler = vov::UnmarshalModule(d, "events.handlers." + handler_name);
    if (!handler) return handler.error();
    // Puts the module's name under "handler", the key by which handlers_raw entries select their
    // module.
    std::optional<lib::json::RawJSON> raw = ferniconfig::JSONModuleObject(**handler, "handler", handler_name);
    if (!raw) return d.Errf("encoding event handler '%s'", handler_name);
    Subscription sub;
    sub.events.push_back(std::move(event_name));
    sub.handlers_raw.push_back(std::move(*raw));
    app.subscriptions.push_back(std::move(sub));
  }
  std::optional<lib::json::RawJSON> value = ferniconfig::JSON(app);
  if (!value) return Error("encoding events app");
  return ferniconfig::httpfernifile::App{"events", std::move(*value)};
}

}  // namespace ferni::fernievents
