// now date ago
#include "lib/base/format.h"
#include "lib/time/clock.h"
#include "lib/template_funcs/func_args.h"

namespace ferni::lib::tmpl::funcs {

void addTimeFuncs(FuncMap& m) {
  m["now"] = [](Args args) -> Result<Value> {
    if (Error e = checkArgCount("now", args, 0, 0)) return e;
    return Value(Now().Local());
  };
  // date LAYOUT TIME: the time on the local clock, laid out as the reference
  // moment Mon Jan 2 15:04:05 MST 2006 is in LAYOUT.
  m["date"] = [](Args args) -> Result<Value> {
    if (Error e = checkArgCount("date", args, 2, 2)) return e;
    Result<std::string> layout = stringArg("date", args[0]);
    if (!layout.ok()) return layout.error();
    Result<Time> t = timeArg("date", args[1]);
    if (!t.ok()) return t.error();
    return Value(t->Local().Format(*layout));
  };
  // ago TIME: how long ago, to the second ("1h2m3s"; negative in the future).
  m["ago"] = [](Args args) -> Result<Value> {
    if (Error e = checkArgCount("ago", args, 1, 1)) return e;
    Result<Time> t = timeArg("ago", args[0]);
    if (!t.ok()) return t.error();
    return Value(Since(*t).Round(kSecond).String());
  };
}

}  // namespace ferni::lib::tmpl::funcs
