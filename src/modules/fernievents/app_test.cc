/*
 * Checks delivery by emitting events and comparing what recording handlers noted. The fixture
 * decodes an events app from JSON and provisions it, and each test starts it and emits.
 * RecordHandler appends to one process-wide list, calls(), which SetUp empties and tests with
 * several rounds clear by hand. Origin lends out the context it was provisioned with, so that an
 * event can carry a module ID as its origin. Separate tests read the placeholder values directly
 * and run a whole configuration through Load and Stop.
 */
#include "modules/fernievents/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "lib/time/clock.h"
#include "modules/fernievents/placeholders.h"

namespace ferni::fernievents {
namespace {

// What the recording handlers saw, in call order.
struct Call {
  std::string tag;
  std::string event;
  std::string placeholders;  // the handler's "show" text, with placeholders replaced
};
// Shared by all handler instances, because those loaded from JSON are created out of the tests'
// reach. Tests outside the EventsTest fixture must clear it themselves.
std::vector<Call>& calls() {
  static std::vector<Call> c;
  return c;
}

// A handler module that records its calls and fails or aborts on request.
class RecordHandler final : public Module, public Handler {
 public:
  std::string tag;
  std::string show;
  bool fail = false;
  bool abort = false;

  ModuleInfo FerniModule() const override { return MakeModuleInfo<RecordHandler>("events.handlers.evtest_record"); }
  lib::Error Handle(const Context& ctx, Event e) override {
    std::string shown;
    if (const std::shared_ptr<Replacer>* repl = ctx.ctx().Value(kReplacerCtxKey))
      shown = (*repl)->ReplaceKnown(show, "");
    // Recorded before any failure is returned, so failing and aborting handlers show up in the
    // order too.
    calls().push_back({tag, e.Name(), shown});
    // Wrapping with %w keeps ErrEventAborted findable by lib::Is, which is how Emit tells an abort
    // from a plain failure. With both flags set, abort wins.
    if (abort) return lib::Errorf("%s says no: %w", tag, ErrEventAborted());
    if (fail) return lib::Error(tag + " failed");
    return {};
  }
};
FERNI_JSON_FIELDS(RecordHandler, (tag, "tag", omitempty), (show, "show", omitempty), (fail, "fail", omitempty),
                  (abort, "abort", omitempty));
FERNI_REGISTER_MODULE(RecordHandler);

// A module that keeps the context it was provisioned with, so that events
// can be emitted on its behalf (their origin).
class Origin final : public Module, public Provisioner {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<Origin>("evtest_origin.handlers.proxy"); }
  Error Provision(Context& ctx) override {
    // Keeps a copy, which originContext hands out after loading the module.
    context = ctx;
    return {};
  }
  Context context;
};
FERNI_JSON_FIELDS(Origin);
FERNI_REGISTER_MODULE(Origin);

// One configuration with an events app decoded from JSON.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { calls().clear(); }
  void TearDown() override {
    // Empty when nothing was loaded, or when the test has already cancelled and reset it.
    if (cancel_) cancel_(Error());
  }

  // Loads the events app from its JSON; the error of provisioning, if any.
  Error load(std::string_view app_json) {
    auto cfg = std::make_shared<Config>();
    cfg->apps_raw["events"] = lib::json::RawJSON(std::string(app_json));
    // Each call replaces ctx_ and cancel_, so a test that wants the earlier context ended must
    // call cancel_ before loading again.
    std::tie(ctx_, cancel_) = Context::NewContextWithCause(Context::Over(lib::async::Background(), cfg));
    // Loads and provisions the app but does not start it; the tests call Start themselves, and On
    // still works until then.
    lib::Result<std::shared_ptr<Module>> app = ctx_.App("events");
    if (!app) return app.error();
    // Not reached on an error, so app_ then still points to the app of the previous load.
    app_ = std::dynamic_pointer_cast<App>(*app);
    return {};
  }
  // The context of a module with ID "evtest_origin.handlers.proxy".
  Context originContext() {
    lib::Result<std::shared_ptr<Module>> m = ctx_.LoadModuleByID("evtest_origin.handlers.proxy", "");
    EXPECT_TRUE(m);
    return dynamic_cast<Origin&>(**m).context;
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.tag);
    return out;
  }

  Context ctx_;
  CancelCauseFunc cancel_;
  std::shared_ptr<App> app_;
};

// extra is pasted right after the tag, so it must begin with a comma: handler("f",
// R"(,"fail":true)") gives {"handler":"evtest_record","tag":"f","fail":true}.
std::string handler(std::string_view tag, std::string_view extra = "") {
  return lib::Sprintf(R"({"handler":"evtest_record","tag":"%s"%s})", tag, extra);
}

TEST_F(EventsTest, WhoReceivesWhat) {
  struct Case {
    std::string subscription;  // members besides "handlers"
    bool from_origin;          // emitted on behalf of evtest_origin.handlers.proxy, else by the core
    std::string event;
    int calls;
  };
  // "evtest_origin.hand" is a prefix of the origin's text but not one of its dotted namespaces, so
  // it receives nothing. In the last row the walk up from "evtest_origin.handlers.proxy" meets
  // both "evtest_origin.handlers" and "evtest_origin", which makes two calls.
  const Case cases[] = {
      {"", false, "started", 1},
      {"", true, "cert_obtained", 1},
      {R"("events":["cert_obtained"])", true, "cert_obtained", 1},
      {R"("events":["cert_obtained"])", true, "cert_failed", 0},
      // names match without regard to case, whichever side has the capitals
      {R"("events":["cert_obtained"])", true, "Cert_Obtained", 1},
      {R"("events":["CERT_OBTAINED"])", true, "cert_obtained", 1},
      {R"("modules":["evtest_origin"])", true, "x", 1},
      {R"("modules":["evtest_origin.handlers"])", true, "x", 1},
      {R"("modules":["evtest_origin.handlers.proxy"])", true, "x", 1},
      {R"("modules":["evtest_origin.hand"])", true, "x", 0},
      {R"("modules":["http"])", true, "x", 0},
      // the core's events have no origin
      {R"("modules":["evtest_origin"])", false, "started", 0},
      // one subscription matching under two keys is called twice
      {R"("events":["started",""])", false, "started", 2},
      {R"("modules":["evtest_origin","evtest_origin.handlers"])", true, "x", 2},
  };
  for (const Case& c : cases) {
    calls().clear();
    // The comma is added only when the row has members of its own; an empty row gives
    // {"handlers":[...]}.
    std::string sub = "{" + c.subscription + (c.subscription.empty() ? "" : ",") + R"("handlers":[)" + handler("h") + "]}";
    ASSERT_FALSE(load(R"({"subscriptions":[)" + sub + "]}")) << sub;
    ASSERT_FALSE(app_->Start());
    Event e = app_->Emit(c.from_origin ? originContext() : ctx_, c.event, nullptr);
    EXPECT_EQ(static_cast<int>(calls().size()), c.calls) << sub << " " << c.event;
    EXPECT_FALSE(e.Aborted);
    // Ended by hand, since the next row's load overwrites cancel_. The null tells TearDown that
    // nothing is left to cancel.
    cancel_(Error());
    cancel_ = nullptr;
  }
}

TEST_F(EventsTest, DeliveryOrderErrorsAndAbort) {
  ASSERT_FALSE(load(R"({"subscriptions":[
      {"events":["go"],"handlers":[)" + handler("first") + "," + handler("failing", R"(,"fail":true)") + R"(]},
      {"handlers":[)" + handler("all") + R"(]},
      {"events":["go"],"modules":["evtest_origin"],"handlers":[)" + handler("by-namespace") + R"(]}]})"));
  ASSERT_FALSE(app_->Start());

  // by name: the origin, its namespaces, all origins; then all events
  Event e = app_->Emit(originContext(), "go", nullptr);
  // "by-namespace" is configured last but runs first, because its origin key is narrower. "first"
  // and "failing" share the all-origins list of "go" and keep their configured order; "all" waits
  // for the second pass.
  EXPECT_EQ(tags(), (std::vector<std::string>{"by-namespace", "first", "failing", "all"}));
  EXPECT_FALSE(e.Aborted);  // a plain failure does not stop delivery

  cancel_(Error());
  cancel_ = nullptr;
  calls().clear();
  ASSERT_FALSE(load(R"({"subscriptions":[
      {"events":["go"],"handlers":[)" + handler("first") + "," + handler("aborting", R"(,"abort":true)") + "," +
                    handler("never") + R"(]},
      {"handlers":[)" + handler("never-either") + R"(]}]})"));
  ASSERT_FALSE(app_->Start());
  e = app_->Emit(ctx_, "go", nullptr);
  // "never" stands behind the aborting handler in the same list and "never-either" under all
  // events, so both ways of going on are shown to be cut off.
  EXPECT_EQ(tags(), (std::vector<std::string>{"first", "aborting"}));
  ASSERT_TRUE(e.Aborted);
  EXPECT_EQ(e.Aborted.message(), "aborting says no: event aborted");
  EXPECT_TRUE(lib::Is(e.Aborted, ErrEventAborted()));
}

TEST_F(EventsTest, NoDeliveryOnceTheContextIsCancelled) {
  ASSERT_FALSE(load(R"({"subscriptions":[{"handlers":[)" + handler("h") + "]}]}"));
  ASSERT_FALSE(app_->Start());
  auto [cancelled, cancel] = lib::async::WithCancel(lib::async::Background());
  cancel();
  // Only the emitter's context is cancelled while ctx_ stays live, so the missing call is due to
  // the context given to Emit.
  Context done = Context::Over(cancelled, nullptr);
  Event e = app_->Emit(done, "go", nullptr);
  EXPECT_TRUE(calls().empty());
  // The event is made before the context is looked at, so the caller gets it even when nobody was
  // called.
  EXPECT_EQ(e.Name(), "go");
}

TEST_F(EventsTest, PlaceholdersAreFreshForEachEvent) {
  // One placeholder for each case, split by bars: the event's name and origin, data that is
  // present in some events or in none, and a value of the emitter's replacer.
  const std::string show =
      R"(,"show":"{event.name}|{event.module}|{event.data.host}|{event.data.port}|{event.data.missing}|{outer}")";
  ASSERT_FALSE(load(R"({"subscriptions":[{"handlers":[)" + handler("h", show) + "]}]}"));
  ASSERT_FALSE(app_->Start());

  // an emitter with a replacer of its own: its values stay visible, the
  // event's do not stick to it
  std::shared_ptr<Replacer> outer = NewEmptyReplacer();
  outer->Set("outer", "o");
  Context emitter = originContext().WithValue(kReplacerCtxKey, outer);

  auto first = std::make_shared<EventData>(EventData{{"host", "a.example"}, {"port", 443}});
  // Has no port on purpose: if the first event's values outlived it, 443 would turn up in the
  // second result.
  auto second = std::make_shared<EventData>(EventData{{"host", "b.example"}});
  app_->Emit(emitter, "Health_Check", first);
  app_->Emit(emitter, "health_check", second);
  app_->Emit(ctx_, "started", nullptr);  // no replacer in the context: a new one
  ASSERT_EQ(calls().size(), 3u);
  // "Health_Check" comes out in lower case, and a placeholder that nothing knows stays in the text
  // as written.
  EXPECT_EQ(calls()[0].placeholders, "health_check|evtest_origin.handlers.proxy|a.example|443|{event.data.missing}|o");
  EXPECT_EQ(calls()[1].placeholders, "health_check|evtest_origin.handlers.proxy|b.example|{event.data.port}|"
                                     "{event.data.missing}|o");
  // event.module is known but empty for an event without origin, so nothing stands between its
  // bars. {outer} stays as text, since ctx_ carries no replacer that knows it.
  EXPECT_EQ(calls()[2].placeholders, "started||{event.data.host}|{event.data.port}|{event.data.missing}|{outer}");
  // The event's values were mapped onto a new replacer, so the emitter's own has none of them.
  EXPECT_FALSE(outer->Get("event.name"));
}

TEST(EventPlaceholders, Values) {
  lib::ManualClock clock(lib::Time::FromUnix(1700000000, 987654321));
  // Must be in place before NewEvent, whose time is compared with this clock below.
  lib::ScopedDefaultClock use_clock(clock);
  auto data = std::make_shared<EventData>(
      EventData{{"n", 1.5}, {"list", lib::json::Value(lib::json::Value::Array{1, "x"})}, {"none", nullptr}});
  lib::Result<Event> e = NewEvent(Context(), "Tick", data);
  ASSERT_TRUE(e);
  ReplacerFunc p = eventPlaceholders(*e);
  EXPECT_EQ(ToString(*p("event.id")), e->ID().String());
  EXPECT_EQ(p("event.time")->time(), clock.Now());
  // Milliseconds, cut off and not rounded: 1700000000 s gives 1700000000000, and 987654321 ns adds
  // 987, where rounding would add 988.
  EXPECT_EQ(p("event.time_unix")->int64(), 1700000000987);
  // The event was made with an empty Context, so it has no origin module.
  EXPECT_EQ(ToString(*p("event.module")), "");
  EXPECT_EQ(p("event.data.n")->float64(), 1.5);
  EXPECT_EQ(ToString(*p("event.data.list")), "[1 x]");
  EXPECT_TRUE(p("event.data.none")->IsNull());  // known, and null
  // Keys come out sorted, although the data was written as n, list, none.
  EXPECT_EQ(ToString(*p("event.data")), "map[list:[1 x] n:1.5 none:<nil>]");
  EXPECT_NE(ToString(*p("event")).find("Name:tick"), std::string::npos);
  // No result at all means the name is unknown, unlike the null value of "none" above.
  EXPECT_FALSE(p("event.data.other"));
  EXPECT_FALSE(p("event.other"));
  EXPECT_FALSE(p("http.request.host"));
}

TEST_F(EventsTest, ProvisioningAndSubscribing) {
  Error empty = load(R"({"subscriptions":[{"events":["x"],"handlers":[]}]})");
  ASSERT_TRUE(empty);
  EXPECT_NE(empty.message().find("no handlers defined"), std::string::npos) << empty.message();

  Error unknown = load(R"({"subscriptions":[{"handlers":[{"handler":"evtest_nope"}]}]})");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown.message().find("loading event subscriber modules: "), std::string::npos) << unknown.message();

  // Strict decoding reports the misspelt key; otherwise the subscription would load without the
  // event names meant for it.
  Error typo = load(R"({"subscriptions":[{"evnts":["x"]}]})");
  ASSERT_TRUE(typo);
  EXPECT_NE(typo.message().find(R"(unknown field "evnts")"), std::string::npos) << typo.message();

  // no "handlers" member: accepted, delivers to no one
  ASSERT_FALSE(load(R"({"subscriptions":[{"events":["x"]}]})"));
  ASSERT_FALSE(app_->Start());
  app_->Emit(ctx_, "x", nullptr);
  EXPECT_TRUE(calls().empty());
  // The handler is a valid one, so the refusal can only come from the app having started.
  EXPECT_EQ(app_->On("x", std::make_shared<RecordHandler>()).message(),
            "events already started; new subscriptions closed");

  // before the start, On adds to the table
  ASSERT_FALSE(load("{}"));
  // Depends on debug logging being off, since ShouldEmit is also true when the debug level is
  // enabled.
  EXPECT_FALSE(app_->ShouldEmit("x"));
  auto h = std::make_shared<RecordHandler>();
  h->tag = "on";
  // Subscribed as "X" and found as "x", because Subscribe lower-cases the table's key.
  ASSERT_FALSE(app_->On("X", h));
  EXPECT_TRUE(app_->ShouldEmit("x"));
  EXPECT_FALSE(app_->ShouldEmit("y"));
  ASSERT_FALSE(app_->Start());
  app_->Emit(ctx_, "x", nullptr);
  EXPECT_EQ(tags(), (std::vector<std::string>{"on"}));
}

TEST_F(EventsTest, NobodyListening) {
  ASSERT_FALSE(load("{}"));
  ASSERT_FALSE(app_->Start());
  // With an empty table Emit returns before any delivery, but the event still has its lower-cased
  // name and an ID of its own.
  Event a = app_->Emit(ctx_, "Quiet", nullptr);
  Event b = app_->Emit(ctx_, "Quiet", nullptr);
  EXPECT_EQ(a.Name(), "quiet");
  EXPECT_FALSE(a.ID().IsZero());
  EXPECT_NE(a.ID(), b.ID());
}

// The core's own events reach the app of the running configuration.
TEST(EventsLifecycle, StartedAndStopping) {
  calls().clear();
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/ferni-events-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  // Called after the variables are set and before Load, so that the run uses the temporary
  // directories.
  recomputeDirectories();
  ASSERT_FALSE(Load(R"({"admin":{"disabled":true},"apps":{"events":{"subscriptions":[
      {"events":["started","stopping"],"handlers":[)" + handler("core") + R"(]},
      {"modules":["evtest_origin"],"handlers":[)" + handler("origin-only") + "]}]}}}",
                    true));
  ASSERT_FALSE(Stop());
  // The "origin-only" handler adds no call, because the core's events carry no origin.
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0].tag, "core");
  EXPECT_EQ(calls()[0].event, "started");
  EXPECT_EQ(calls()[1].event, "stopping");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferni::fernievents
