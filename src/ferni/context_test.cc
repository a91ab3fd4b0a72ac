/*
 * Checks how a Context loads modules, fetches apps, hands out loggers and tears a generation down.
 * The test modules append the steps they take to one process-wide journal, and the tests compare
 * that journal, exact error messages and the state of the raw fields with what they expect. Each
 * fixture test starts with a cleared journal, a fresh Config and a cancellable context over it.
 * Tests that look at the teardown of loaded modules call cancel_ before reading the journal,
 * because callbacks and cleanups run from there.
 */
#include "ferni/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ferni/config.h"
#include "lib/base/format.h"

namespace ferni {
namespace {

// What the test modules did, in order.
std::vector<std::string>& journal() {
  // A function-local static, built on first use and shared by module instances that the loader
  // creates out of the test's reach. Its entries outlive a test, so SetUp has to clear it.
  static std::vector<std::string> j;
  return j;
}

// A module whose fate is set by its JSON: each fail_ flag makes one lifecycle step return an
// error. The step is journalled before the flag is looked at, so a failing step still leaves its
// entry.
class Recorder : public Module, public Provisioner, public Validator, public CleanerUpper {
 public:
  std::string name;
  bool fail_provision = false;
  bool fail_validate = false;
  bool fail_cleanup = false;

  ModuleInfo FerniModule() const override { return MakeModuleInfo<Recorder>("ctxtest.handlers.rec"); }
  Error Provision(Context& ctx) override {
    // The loader is expected to pass a context acting for this very instance; the last module of
    // its ancestry is kept so that a test can compare it with the module's own address.
    provisioned_with = ctx.GetModule();
    journal().push_back("provision " + name);
    return fail_provision ? Error("no provision") : Error();
  }
  Error Validate() override {
    journal().push_back("validate " + name);
    return fail_validate ? Error("bad settings") : Error();
  }
  Error Cleanup() override {
    journal().push_back("cleanup " + name);
    return fail_cleanup ? Error("stuck") : Error();
  }
  // Left out of the field table, so JSON cannot set it; it stays null until Provision runs.
  Module* provisioned_with = nullptr;
};
FERNI_JSON_FIELDS(Recorder, (name, "name", omitempty), (fail_provision, "fail_provision", omitempty),
                  (fail_validate, "fail_validate", omitempty), (fail_cleanup, "fail_cleanup", omitempty));
FERNI_REGISTER_MODULE(Recorder);

// A module that loads nested modules through the copy it gets in Provision.
class Parent : public Module, public Provisioner {
 public:
  // Its table entry gives the namespace and the inline key, so {"handler":"rec"} resolves to the
  // ID ctxtest.handlers.rec. A successful load empties it.
  lib::json::RawJSON child;
  std::shared_ptr<Module> loaded;
  std::vector<Module*> ancestry_after;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<Parent>("ctxtest.handlers.parent"); }
  Error Provision(Context& ctx) override {
    (void)ctx.Slogger();  // named after this module
    // Registered before the child is loaded, through the copy that acts for this module; the
    // callback lands in the shared generation and runs on cancel, ahead of the cleanups.
    ctx.OnCancel([] { journal().push_back("parent callback"); });
    Result<LoadedModules> m = ctx.LoadModule(*this, &Parent::child);
    if (!m) return m.error();
    loaded = m->one;
    // Read after the child has loaded, so that a child wrongly left in this copy's ancestry would
    // show.
    ancestry_after = ctx.Modules();
    return {};
  }
};
FERNI_JSON_FIELDS(Parent, (child, "child", omitempty, module("ctxtest.handlers", "handler")));
FERNI_REGISTER_MODULE(Parent);

// An app that can fail on request or fetch another app by ID. Only Cleanup writes to the journal,
// so a journal of app tests shows teardown and nothing else.
class TestApp : public Module, public Provisioner, public CleanerUpper, public App {
 public:
  bool fail = false;
  std::string needs;  // another app to fetch while provisioning
  std::shared_ptr<Module> other;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestApp>("ctxtestapp"); }
  Error Provision(Context& ctx) override {
    if (!needs.empty()) {
      // This runs while the outer App call for this app is still in progress, so App must cope
      // with being entered again for another ID. A failure there becomes this app's own
      // provisioning error.
      Result<std::shared_ptr<Module>> o = ctx.App(needs);
      if (!o) return o.error();
      other = *o;
    }
    return fail ? Error("app provisioning failed") : Error();
  }
  Error Cleanup() override {
    journal().push_back("cleanup app");
    return {};
  }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
};
FERNI_JSON_FIELDS(TestApp, (fail, "fail", omitempty), (needs, "needs", omitempty));
FERNI_REGISTER_MODULE(TestApp);

// The same behaviour under a second ID, so that one app can need the other. It overrides
// FerniModule because the inherited one would report ctxtestapp.
class OtherApp : public TestApp {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<OtherApp>("ctxtestother"); }
};
FERNI_JSON_FIELDS(OtherApp, (fail, "fail", omitempty), (needs, "needs", omitempty));
FERNI_REGISTER_MODULE(OtherApp);

// A record with module fields of every shape.
struct Holder {
  lib::json::RawJSON one;
  std::vector<lib::json::RawJSON> list;
  std::vector<std::vector<lib::json::RawJSON>> lists;
  // The two maps differ in their tags. by_name has no inline key, so the map key is the module's
  // name: "rec" gives ctxtest.handlers.rec. by_key declares "handler", so its keys are free and
  // each object names its module.
  lib::json::RawJSONMap by_name;
  lib::json::RawJSONMap by_key;
  std::vector<lib::json::RawJSONMap> maps;
  // Tagged as a module field although a string is none of the loadable shapes, which leads to the
  // unrecognized type error.
  std::string text;
  // Listed in the field table but without a module tag, for the death test.
  lib::json::RawJSON untagged;
  std::optional<std::vector<lib::json::RawJSON>> maybe_list;
  int scratch = 0;  // not in the field table
};
FERNI_JSON_FIELDS(Holder, (one, "one", module("ctxtest.handlers", "handler")),
                  (list, "list", module("ctxtest.handlers", "handler")),
                  (lists, "lists", module("ctxtest.handlers", "handler")),
                  (by_name, "by_name", module("ctxtest.handlers")),
                  (by_key, "by_key", module("ctxtest.handlers", "handler")),
                  (maps, "maps", module("ctxtest.handlers")), (text, "text", module("ctxtest.handlers")),
                  (untagged, "untagged"), (maybe_list, "maybe_list", module("ctxtest.handlers", "handler")));

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal().clear();
    cfg_ = std::make_shared<Config>();
    // Over ties the configuration to a context, and NewContextWithCause derives a generation from
    // it that keeps the configuration and comes with its own cancel function.
    std::tie(ctx_, cancel_) = Context::NewContextWithCause(Context::Over(lib::async::Background(), cfg_));
  }
  std::shared_ptr<Config> cfg_;
  Context ctx_;
  CancelCauseFunc cancel_;
};

// Elements load in order, so a and b are provisioned and validated before the third, at index 2
// counting from zero, turns out to be unregistered. Both still get one cleanup each, in load
// order.
TEST_F(ContextTest, ListFailureNamesThePositionAndKeepsEarlierModules) {
  Holder h;
  h.list = {lib::json::RawJSON(R"({"handler":"rec","name":"a"})"), lib::json::RawJSON(R"({"handler":"rec","name":"b"})"),
            lib::json::RawJSON(R"({"handler":"nope"})")};
  Result<LoadedModules> r = ctx_.LoadModule(h, &Holder::list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "position 2: loading module 'nope': unknown module: ctxtest.handlers.nope");
  EXPECT_EQ(h.list.size(), 3u);  // left as it was
  cancel_(Error());
  EXPECT_EQ(journal(), (std::vector<std::string>{"provision a", "validate a", "provision b", "validate b",
                                                 "cleanup a", "cleanup b"}));
}

TEST_F(ContextTest, EveryShapeLoadsAndClearsItsField) {
  Holder h;
  h.one = lib::json::RawJSON(R"({"handler":"rec","name":"one"})");
  // The second inner list is empty and must still yield an entry, so the outer result has size 2
  // and its positions match the input.
  h.lists = {{lib::json::RawJSON(R"({"handler":"rec"})")}, {}};
  h.by_name = {{"rec", lib::json::RawJSON(R"({"name":"n"})")}};
  h.by_key = {{"k", lib::json::RawJSON(R"({"handler":"rec"})")}};
  h.maps = {{{"rec", lib::json::RawJSON("{}")}}};

  Result<LoadedModules> one = ctx_.LoadModule(h, &Holder::one);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(dynamic_cast<Recorder*>(one->one.get())->name, "one");
  EXPECT_TRUE(h.one.empty());

  Result<LoadedModules> lists = ctx_.LoadModule(h, &Holder::lists);
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->lists.size(), 2u);
  EXPECT_EQ(lists->lists[0].size(), 1u);
  EXPECT_TRUE(h.lists.empty());

  Result<LoadedModules> by_name = ctx_.LoadModule(h, &Holder::by_name);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(dynamic_cast<Recorder*>(by_name->map.at("rec").get())->name, "n");

  Result<LoadedModules> by_key = ctx_.LoadModule(h, &Holder::by_key);
  ASSERT_TRUE(by_key);
  // The result keeps the key from the input, "k", and not the name of the module loaded under it.
  EXPECT_TRUE(by_key->map.count("k"));

  Result<LoadedModules> maps = ctx_.LoadModule(h, &Holder::maps);
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->maps.size(), 1u);

  Result<LoadedModules> text = ctx_.LoadModule(h, &Holder::text);
  ASSERT_FALSE(text);
  // rfind with position 0 can match only at the very start, so this compares the prefix and leaves
  // open how the type is spelled after it.
  EXPECT_EQ(text.error().message().rfind("unrecognized type for module: ", 0), 0u);

  // empty list and empty map load to empty results
  Holder empty;
  EXPECT_TRUE(ctx_.LoadModule(empty, &Holder::list));
  EXPECT_TRUE(ctx_.LoadModule(empty, &Holder::by_name));
  // an empty single-module field is the decoder's empty-input error
  EXPECT_EQ(ctx_.LoadModule(empty, &Holder::one).error().message(), "unexpected end of JSON input");
}

// Each case fills a holder, loads one member by pointer, then checks the shape, the number of
// modules and that the member was reset.
TEST_F(ContextTest, LoadModuleFindsTheFieldByMember) {
  // It has no field table of its own. LoadModule takes the record type from the member pointer, so
  // &Holder::list selects Holder's table even when the argument is a DerivedHolder.
  struct DerivedHolder : Holder {};
  struct Case {
    std::string name;
    std::function<Result<LoadedModules>(Holder&)> load;
    std::function<void(Holder&)> fill;
    size_t loaded;             // modules in the result's list
    std::function<bool(const Holder&)> cleared;
  };
  const lib::json::RawJSON rec(R"({"handler":"rec"})");
  const Case cases[] = {
      {"absent optional list", [&](Holder& h) { return ctx_.LoadModule(h, &Holder::maybe_list); },
       [](Holder&) {}, 0, [](const Holder& h) { return !h.maybe_list; }},
      {"empty optional list", [&](Holder& h) { return ctx_.LoadModule(h, &Holder::maybe_list); },
       [](Holder& h) { h.maybe_list.emplace(); }, 0, [](const Holder& h) { return !h.maybe_list; }},
      {"optional list", [&](Holder& h) { return ctx_.LoadModule(h, &Holder::maybe_list); },
       [&](Holder& h) { h.maybe_list.emplace({rec, rec}); }, 2, [](const Holder& h) { return !h.maybe_list; }},
      {"plain list", [&](Holder& h) { return ctx_.LoadModule(h, &Holder::list); },
       [&](Holder& h) { h.list = {rec}; }, 1, [](const Holder& h) { return h.list.empty(); }},
      {"member of a base record", [&](Holder& h) {
         // The downcast is valid because the loop below passes a DerivedHolder in every case; the
         // parameter is the base type only so that all cases share one signature.
         auto& derived = static_cast<DerivedHolder&>(h);
         return ctx_.LoadModule(derived, &Holder::list);
       },
       [&](Holder& h) { h.list = {rec}; }, 1, [](const Holder& h) { return h.list.empty(); }},
  };
  for (const Case& c : cases) {
    DerivedHolder h;
    c.fill(h);
    Result<LoadedModules> r = c.load(h);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The shape is reported even when the optional list is absent, which tells "nothing to load"
    // apart from a default-constructed result, whose shape is kOther.
    EXPECT_EQ(r->shape, lib::json::FieldShape::kRawList) << c.name;
    EXPECT_EQ(r->list.size(), c.loaded) << c.name;
    EXPECT_TRUE(c.cleared(h)) << c.name;
  }
}

TEST_F(ContextTest, DecodingErrors) {
  Result<std::shared_ptr<Module>> null = ctx_.LoadModuleByID("ctxtest.handlers.rec", "null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "module value cannot be null");

  // Unknown members are refused, so a misspelt setting such as "nam" fails the load and does not
  // silently leave the default in place.
  Result<std::shared_ptr<Module>> unknown = ctx_.LoadModuleByID("ctxtest.handlers.rec", R"({"nam":"x"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "decoding module config: ctxtest.handlers.rec: json: unknown field \"nam\"");

  // no JSON: the module's defaults
  EXPECT_TRUE(ctx_.LoadModuleByID("ctxtest.handlers.rec", ""));
}

// x fails in Provision, so Validate is skipped, and its cleanup comes before y is even
// provisioned. y gets as far as Validate, fails there and is cleaned up too. cancel_ adds no
// second cleanup for either, so failed modules must not stay among those the generation cleans up.
TEST_F(ContextTest, FailedProvisionCleansUpAtOnceAndOnlyOnce) {
  Result<std::shared_ptr<Module>> r =
      ctx_.LoadModuleByID("ctxtest.handlers.rec", R"({"name":"x","fail_provision":true,"fail_cleanup":true})");
  ASSERT_FALSE(r);
  // When the cleanup after a failure fails as well, its error is appended, so neither message is
  // lost.
  EXPECT_EQ(r.error().message(), "provision ctxtest.handlers.rec: no provision; additionally, cleanup: stuck");
  Result<std::shared_ptr<Module>> v = ctx_.LoadModuleByID("ctxtest.handlers.rec", R"({"name":"y","fail_validate":true})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "ctxtest.handlers.rec: invalid configuration: bad settings");
  cancel_(Error());
  EXPECT_EQ(journal(), (std::vector<std::string>{"provision x", "cleanup x", "provision y", "validate y",
                                                 "cleanup y"}));
}

TEST_F(ContextTest, AncestryAndCallbacksOfNestedModules) {
  // Registered on the outer context before the parent module adds its own callback, so this one
  // has to run first.
  ctx_.OnCancel([] { journal().push_back("first callback"); });
  Result<std::shared_ptr<Module>> p =
      ctx_.LoadModuleByID("ctxtest.handlers.parent", R"({"child":{"handler":"rec","name":"kid"}})");
  ASSERT_TRUE(p) << p.error().message();
  auto* parent = dynamic_cast<Parent*>(p->get());
  auto* kid = dynamic_cast<Recorder*>(parent->loaded.get());
  // While the child was provisioned, the innermost module was the child itself and not the parent
  // that asked for it.
  EXPECT_EQ(kid->provisioned_with, kid);
  // loading a child through the parent's copy leaves that copy's ancestry alone
  ASSERT_EQ(parent->ancestry_after.size(), 1u);
  EXPECT_EQ(parent->ancestry_after[0], parent);
  EXPECT_TRUE(ctx_.Modules().empty());

  cancel_(Error("done"));
  EXPECT_TRUE(ctx_.Done());
  // The parent has no Cleanup and journals nothing in Provision, so its only trace is the
  // callback. Both callbacks precede the cleanup, which lets them run while the modules are still
  // usable.
  EXPECT_EQ(journal(), (std::vector<std::string>{"provision kid", "validate kid", "first callback", "parent callback",
                                                 "cleanup kid"}));
}

TEST_F(ContextTest, AppsLoadOnDemandAndRememberFailures) {
  // Only this app is configured; provisioning it makes it ask for ctxtestother, which has no entry
  // in apps_raw.
  cfg_->apps_raw["ctxtestapp"] = lib::json::RawJSON(R"({"needs":"ctxtestother"})");
  Result<std::shared_ptr<Module>> app = ctx_.App("ctxtestapp");
  ASSERT_TRUE(app) << app.error().message();
  // the other app was not configured: loaded with its defaults and recorded
  EXPECT_TRUE(cfg_->apps.count("ctxtestother"));
  // It succeeds here because the app is already loaded, although it never had a configuration.
  EXPECT_TRUE(ctx_.AppIfConfigured("ctxtestother"));
  // The raw JSON is emptied once the app is loaded, but its key stays in the map; at() would throw
  // if it were gone.
  EXPECT_TRUE(cfg_->apps_raw.at("ctxtestapp").empty());

  Result<std::shared_ptr<Module>> none = ctx_.AppIfConfigured("nosuchapp");
  ASSERT_FALSE(none);
  // The sentinel has to be found through the added text, so that callers can test for it without
  // comparing messages.
  EXPECT_TRUE(lib::Is(none.error(), ErrModuleNotConfigured()));
  EXPECT_EQ(none.error().message(), "app module nosuchapp: module not configured");
}

// The first call reports the whole provisioning chain. The second returns the remembered error,
// which lacks the "provision ctxtestapp:" part.
TEST_F(ContextTest, FailingAppFailsTheSameWayEveryTime) {
  cfg_->apps_raw["ctxtestapp"] = lib::json::RawJSON(R"({"fail":true})");
  Result<std::shared_ptr<Module>> first = ctx_.App("ctxtestapp");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "loading ctxtestapp app module: provision ctxtestapp: app provisioning failed");
  Result<std::shared_ptr<Module>> second = ctx_.App("ctxtestapp");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "loading ctxtestapp app module: app provisioning failed");
  // One entry after two calls shows that the app was not provisioned again: a second attempt would
  // have failed and been cleaned up as well.
  EXPECT_EQ(journal(), (std::vector<std::string>{"cleanup app"}));
}

// The cancel function returns nothing, so a's failure cannot reach the caller; what counts here is
// that b, loaded after a, still gets its cleanup.
TEST_F(ContextTest, CleanupFailureIsLoggedAndTheRestContinue) {
  ASSERT_TRUE(ctx_.LoadModuleByID("ctxtest.handlers.rec", R"({"name":"a","fail_cleanup":true})"));
  ASSERT_TRUE(ctx_.LoadModuleByID("ctxtest.handlers.rec", R"({"name":"b"})"));
  cancel_(Error());
  EXPECT_EQ(journal(), (std::vector<std::string>{"provision a", "validate a", "provision b", "validate b",
                                                 "cleanup a", "cleanup b"}));
}

TEST_F(ContextTest, SloggerPassesThroughRegisteredFactories) {
  // Static because the registered factory stays in the process-wide list after this test returns
  // and keeps writing here.
  static std::vector<std::string> seen;
  static bool registered = false;
  // exchange returns the old value, so only the first run registers. If the test is repeated in
  // one process, a second factory would record every ID twice.
  if (!std::exchange(registered, true)) {
    RegisterSlogHandlerFactory([](lib::log::SlogHandlerPtr h, const lib::log::CorePtr&, std::string_view id) {
      seen.push_back(std::string(id));
      return h;
    });
  }
  seen.clear();
  (void)ctx_.Slogger();  // no module: the default logger, no name
  Result<std::shared_ptr<Module>> p =
      ctx_.LoadModuleByID("ctxtest.handlers.parent", R"({"child":{"handler":"rec","name":"kid"}})");
  ASSERT_TRUE(p);
  // The empty name comes from the direct call on ctx_, the other from the parent's Provision. The
  // child adds none, since Recorder does not ask for a Slogger.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "ctxtest.handlers.parent"}));
}

using ContextDeathTest = ContextTest;

// Each statement runs in a child process and its error output is matched against the text, so the
// test itself survives. Wrong use of the field table ends the process and is not reported as an
// Error.
TEST_F(ContextDeathTest, ProgrammingErrorsStopTheProcess) {
  Holder h;
  // scratch is a real member of Holder, so this compiles; only the lookup in the field table at
  // run time can reject it.
  EXPECT_DEATH((void)ctx_.LoadModule(h, &Holder::scratch), "the member is not a field of Holder");
  EXPECT_DEATH((void)ctx_.LoadModule(h, &Holder::untagged), "missing 'namespace' key in struct tag on field untagged");
}

}  // namespace
}  // namespace ferni
