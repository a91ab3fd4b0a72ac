/*
 * Checks the name, time, ID and origin of new events, their CloudEvents JSON and the matching of
 * the abort error. A manual clock installed as the default makes timestamps exact, while the
 * random IDs are read back from the event. A small registered module stands for an emitter other
 * than the core.
 */
#include "ferni/event.h"

#include <gtest/gtest.h>

#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/time/clock.h"

namespace ferni {
namespace {

// A module that emits an event from its own provisioning, as apps do.
class EmittingModule final : public Module, public Provisioner {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<EmittingModule>("evtest_core.emitter"); }
  Error Provision(Context& ctx) override {
    // During Provision the context acts for this module, so the event's origin becomes this
    // instance. The mixed case lets the test see the name being lowered.
    lib::Result<Event> e = NewEvent(ctx, "Cert_Obtained", nullptr);
    if (!e) return e.error();
    made = *e;
    return {};
  }
  Event made;
};
FERNI_JSON_FIELDS(EmittingModule);
FERNI_REGISTER_MODULE(EmittingModule);

TEST(Event, NewEventTakesNameTimeAndOrigin) {
  lib::ManualClock clock(lib::Time::FromUnix(1700000000, 123456789));
  // Declared after the clock it points to, so it is destroyed first and the default never refers
  // to a dead clock.
  lib::ScopedDefaultClock use_clock(clock);
  auto data = std::make_shared<EventData>();
  Context core;
  lib::Result<Event> e = NewEvent(core, "Started", data);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name(), "started");
  EXPECT_EQ(e->Timestamp(), clock.Now());
  EXPECT_EQ(e->Origin(), nullptr);
  EXPECT_EQ(e->Data, data);  // the emitter's map itself
  EXPECT_FALSE(e->ID().IsZero());
  lib::Result<Event> other = NewEvent(core, "started", nullptr);
  ASSERT_TRUE(other);
  // Name and time are the same under the stopped clock, so the ID alone tells the two events
  // apart.
  EXPECT_NE(other->ID(), e->ID());

  auto [ctx, cancel] = Context::NewContextWithCause(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  lib::Result<std::shared_ptr<Module>> m = ctx.LoadModuleByID("evtest_core.emitter", "");
  ASSERT_TRUE(m) << m.error().message();
  const Event& made = dynamic_cast<EmittingModule&>(**m).made;
  EXPECT_EQ(made.Origin(), m->get());
  EXPECT_EQ(made.OriginID(), "evtest_core.emitter");
  EXPECT_EQ(made.Name(), "cert_obtained");
  cancel(Error());
}

TEST(Event, CloudEventJSON) {
  lib::ManualClock clock(lib::Time::FromUnix(1700000000, 123456789));
  lib::ScopedDefaultClock use_clock(clock);
  Context core;

  lib::Result<Event> bare = NewEvent(core, "Stopping", nullptr);
  ASSERT_TRUE(bare);
  lib::Result<std::string> json = lib::json::Marshal(bare->CloudEvent());
  ASSERT_TRUE(json);
  // Second 1700000000 is 22:13:20 UTC on 14 November 2023, and the 123456789 nanoseconds appear in
  // full as the fraction.
  EXPECT_EQ(*json, R"({"id":")" + bare->ID().String() +
                       R"(","source":"ferni","specversion":"1.0","type":"stopping",)"
                       R"("time":"2023-11-14T22:13:20.123456789Z","datacontenttype":"application/json","data":null})");

  auto data = std::make_shared<EventData>();
  (*data)["identifier"] = "example.com";
  (*data)["renewal"] = true;
  (*data)["a<b"] = 3;
  lib::Result<Event> full = NewEvent(core, "cert_obtained", data);
  ASSERT_TRUE(full);
  CloudEvent ce = full->CloudEvent();
  // Members come in key order because the data is a sorted map, whatever the order of insertion,
  // and "<" is written as an escape.
  EXPECT_EQ(ce.data.text(), R"({"a\u003cb":3,"identifier":"example.com","renewal":true})");

  // data that cannot be encoded is left out
  (*data)["bad"] = lib::json::Value(std::numeric_limits<double>::infinity());
  // JSON has no infinity, so encoding the map fails and the data member stays empty, which
  // omitempty then drops. The change reaches the existing event because it shares the map.
  lib::Result<std::string> without = lib::json::Marshal(full->CloudEvent());
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("\"data\""), std::string::npos) << *without;
}

TEST(Event, AbortedMatchesThroughWrapping) {
  EXPECT_EQ(ErrEventAborted().message(), "event aborted");
  EXPECT_TRUE(lib::Is(lib::Errorf("not today: %w", ErrEventAborted()), ErrEventAborted()));
  // An error with the same text is still a different error: matching goes by identity, not by
  // message.
  EXPECT_FALSE(lib::Is(lib::Error("event aborted"), ErrEventAborted()));
}

}  // namespace
}  // namespace ferni
