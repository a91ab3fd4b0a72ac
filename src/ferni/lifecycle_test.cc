/*
 * Checks the order in which a configuration change provisions, starts, stops and cleans up apps,
 * and what is left running when a step fails. The recording modules registered here append each
 * call to one shared log, which the tests compare with the expected sequence, alongside the raw
 * document read back and the active context. Because that log lives for the whole process, the
 * fixture empties it before each test, and many tests empty it again just before the step they
 * measure. An echo app with a blocking client follows real sockets through a reload, and a loader
 * with a canned answer covers configurations fetched during a load.
 */
#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "ferni/test_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ferni/config_access.h"
#include "ferni/core_metrics.h"
#include "lib/metrics/exposition.h"
#include "ferni/listeners.h"
#include "ferni/network_address.h"
#include "ferni/process_runtime.h"
#include "lib/async/asio.h"
#include <boost/asio/write.hpp>
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/json/parse.h"
#include "lib/net/test_util.h"
#include "morvane/default_config.h"

namespace ferni {

using lib::net::AcceptedConn;
using lib::net::Listener;
namespace {

// One log for the process, since the lifecycle creates the apps from JSON and the tests hold no
// pointer to them. The function-local static is built on first use, so static initialization order
// does not matter.
std::vector<std::string>& events() {
  static std::vector<std::string> e;
  return e;
}

// Apps registered only by this test; each records what happens to it.
class RecordingApp : public Module, public Provisioner, public CleanerUpper, public App {
 public:
  std::string name;
  // The three failure flags are read from the app's JSON, so a document itself chooses which stage
  // fails.
  bool fail_provision = false;
  bool fail_start = false;
  bool fail_stop = false;

  // The event is logged before the result is chosen, so a refused step still appears in the
  // sequence. Start and Stop follow the same order.
  Error Provision(Context&) override {
    events().push_back("provision " + name);
    return fail_provision ? Error("provisioning refused") : Error();
  }
  Error Start() override {
    events().push_back("start " + name);
    return fail_start ? Error("cannot start") : Error();
  }
  Error Stop() override {
    events().push_back("stop " + name);
    return fail_stop ? Error("cannot stop") : Error();
  }
  Error Cleanup() override {
    events().push_back("cleanup " + name);
    return {};
  }
};

// A document's "apps" object is keyed by module name, so holding two recording apps at once takes
// two types with two names.
class AppA final : public RecordingApp {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<AppA>("lctest_a"); }
};
// The macro binds JSON keys to the members inherited from RecordingApp; the list is repeated for
// AppB because each registered type needs its own.
FERNI_JSON_FIELDS(AppA, (name, "name", omitempty), (fail_provision, "fail_provision", omitempty),
                  (fail_start, "fail_start", omitempty), (fail_stop, "fail_stop", omitempty));
FERNI_REGISTER_MODULE(AppA);

class AppB final : public RecordingApp {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<AppB>("lctest_b"); }
};
FERNI_JSON_FIELDS(AppB, (name, "name", omitempty), (fail_provision, "fail_provision", omitempty),
                  (fail_start, "fail_start", omitempty), (fail_stop, "fail_stop", omitempty));
FERNI_REGISTER_MODULE(AppB);

// An app that listens on an address and echoes what its connections send,
// prefixed with its name, until the connection ends.
class EchoApp final : public Module, public App {
 public:
  std::string name;
  std::string listen;

  ModuleInfo FerniModule() const override { return MakeModuleInfo<EchoApp>("lctest_echo"); }
  // Either error returns before listener_ is set or a task is spawned. The accept loop gets its
  // own reference to the listener and a copy of the name, so it never touches the app object.
  Error Start() override {
    Result<NetworkAddress> addr = ParseNetworkAddress(listen);
    if (!addr) return addr.error();
    Result<Listened> l = addr->Listen(lib::async::Background(), 0, ListenConfig{});
    if (!l) return l.error();
    // Listen yields a variant; a "tcp/" address gives the Listener alternative, and std::get would
    // throw for a different one.
    listener_ = std::get<std::shared_ptr<Listener>>(*l);
    ProcessRuntime().Spawn(acceptLoop(listener_, name));
    return {};
  }
  // Closing makes the pending Accept fail, which ends acceptLoop. Connections already accepted
  // belong to their own serve tasks and carry on, as ListenerSurvivesReload relies on.
  Error Stop() override {
    listener_->Close();
    return {};
  }

 private:
  // Takes the connection and name by value so that the coroutine frame owns them after the accept
  // loop has moved on. Each read is answered separately: "hi" sent to the app named "old" comes
  // back as "old:hi".
  static lib::async::Task<void> serve(AcceptedConn conn, std::string name) {
    char buf[256];
    while (true) {
      // as_tuple delivers errors as values, so a peer that hangs up ends the loop through ec
      // instead of an exception.
      auto [ec, n] = co_await conn.socket.async_read_some(boost::asio::buffer(buf),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // The write only refers to these bytes, so the reply is a named local that stays alive in
      // the frame until the write completes.
      std::string reply = name + ":" + std::string(buf, n);
      auto [wec, wn] = co_await boost::asio::async_write(conn.socket, boost::asio::buffer(reply),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) co_return;
    }
  }
  static lib::async::Task<void> acceptLoop(std::shared_ptr<Listener> l, std::string name) {
    while (true) {
      Result<AcceptedConn> c = co_await l->Accept();
      if (!c) co_return;  // this generation closed its listener
      ProcessRuntime().Spawn(serve(std::move(*c), name));
    }
  }
  // Set only by a successful Start; Stop dereferences it without a check, so it must follow one.
  std::shared_ptr<Listener> listener_;
};
FERNI_JSON_FIELDS(EchoApp, (name, "name", omitempty), (listen, "listen", omitempty));
FERNI_REGISTER_MODULE(EchoApp);

// A config loader that hands out a fixed document, or fails.
class FixedLoader final : public Module, public ConfigLoader {
 public:
  // Holds the fetched document as JSON text inside a string, not as a nested object, so a test has
  // to escape it.
  std::string doc;
  bool fail = false;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<FixedLoader>("ferni.config_loaders.lctest"); }
  Result<std::optional<std::string>> LoadConfig(Context&) override {
    if (fail) return Error("source unreachable");
    return std::optional<std::string>(doc);
  }
};
FERNI_JSON_FIELDS(FixedLoader, (doc, "doc", omitempty), (fail, "fail", omitempty));
FERNI_REGISTER_MODULE(FixedLoader);

class Lifecycle : public testing::IsolatedDirsTest {
 protected:
  void SetUp() override {
    IsolatedDirsTest::SetUp();
    // The log outlives each test, so entries of the previous one, including any from its teardown,
    // must go before the exact comparisons.
    events().clear();
  }
  void TearDown() override {
    IsolatedDirsTest::TearDown();
  }
  // Wraps the members of the "apps" object: an argument of "lctest_a":{} gives
  // {"apps":{"lctest_a":{}}}.
  static std::string doc(std::string_view apps) { return lib::Sprintf(R"({"apps":{%s}})", apps); }
  // Text read back ends in a newline, so "null\n" is what the tests see when there is no document.
  std::string raw() {
    std::string out;
    EXPECT_FALSE(readConfig("/config", &out));
    return out;
  }
};

TEST_F(Lifecycle, LoadReloadAndStop) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the load
  // succeeded.
  ASSERT_FALSE(Load(doc(R"("lctest_a":{"name":"one"})"), false));
  EXPECT_EQ(events(), (std::vector<std::string>{"provision one", "start one"}));
  EXPECT_TRUE(ActiveContext().hasConfig());

  // the same document, written differently, is unchanged
  events().clear();
  ASSERT_FALSE(Load(R"({ "apps" : { "lctest_a" : { "name" : "one" } } })", false));
  EXPECT_TRUE(events().empty());
  // unless forced: a new generation starts before the old one stops
  ASSERT_FALSE(Load(doc(R"("lctest_a":{"name":"one"})"), true));
  // The log was still empty before the forced load, so all four entries belong to it. Both
  // generations are called "one"; the last two entries come from the old one.
  EXPECT_EQ(events(), (std::vector<std::string>{"provision one", "start one", "stop one", "cleanup one"}));

  events().clear();
  ASSERT_FALSE(Load(doc(R"("lctest_a":{"name":"two"})"), false));
  // Different names now prove which generation each event belongs to: "two" is fully started
  // before "one" is stopped.
  EXPECT_EQ(events(), (std::vector<std::string>{"provision two", "start two", "stop one", "cleanup one"}));

  events().clear();
  ASSERT_FALSE(Stop());
  EXPECT_EQ(events(), (std::vector<std::string>{"stop two", "cleanup two"}));
  EXPECT_FALSE(ActiveContext().hasConfig());
  EXPECT_EQ(raw(), "null\n");
  ASSERT_FALSE(Stop());  // twice is harmless
}

TEST_F(Lifecycle, FailedChangeKeepsTheRunningConfiguration) {
  const std::string good = doc(R"("lctest_a":{"name":"good"})");
  ASSERT_FALSE(Load(good, false));
  const std::string before = raw();
  events().clear();

  Error err = Load(doc(R"("lctest_a":{"name":"bad","fail_provision":true})"), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "loading new config: loading lctest_a app module: provision lctest_a: provisioning refused");
  EXPECT_EQ(raw(), before);
  // The refused app is cleaned up although its Provision failed, and is not stopped because it
  // never started. No event of "good" appears, so the running generation was left alone.
  EXPECT_EQ(events(), (std::vector<std::string>{"provision bad", "cleanup bad"}));

  // a strict decoding failure changes nothing either
  Error unknown = Load(R"({"apps":{},"nonsense":1})", false);
  EXPECT_EQ(unknown.message(), "loading new config: json: unknown field \"nonsense\"");
  EXPECT_EQ(raw(), before);

  // the good configuration still runs: loading it again is a no-op
  events().clear();
  ASSERT_FALSE(Load(good, false));
  EXPECT_TRUE(events().empty());
}

TEST_F(Lifecycle, AppThatFailsToStartStopsTheOnesStarted) {
  Error err = Load(doc(R"("lctest_a":{"name":"a"},"lctest_b":{"name":"b","fail_start":true})"), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "loading new config: lctest_b app module: start: cannot start");
  // Every app is provisioned before the first one starts. When b fails to start, only a is
  // stopped, while both are cleaned up because both were provisioned.
  EXPECT_EQ(events(), (std::vector<std::string>{"provision a", "provision b", "start a", "start b", "stop a",
                                                "cleanup a", "cleanup b"}));
  EXPECT_FALSE(ActiveContext().hasConfig());
  EXPECT_EQ(raw(), "null\n");
}

TEST_F(Lifecycle, StopFailureIsLoggedAndTheRestGoOn) {
  ASSERT_FALSE(Load(doc(R"("lctest_a":{"name":"a","fail_stop":true},"lctest_b":{"name":"b"})"), false));
  events().clear();
  Stop();
  // All stops come before the first cleanup, and the error from a keeps neither b from stopping
  // nor a from being cleaned up.
  EXPECT_EQ(events(), (std::vector<std::string>{"stop a", "stop b", "cleanup a", "cleanup b"}));
}

TEST_F(Lifecycle, AutosaveIsPrivateAndKeepsIDs) {
  const std::string text = R"({"apps":{"lctest_a":{"@id":"main","name":"saved"}}})";
  ASSERT_FALSE(Load(text, false));
  struct stat st {};
  ASSERT_EQ(stat(ConfigAutosavePath().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/config/ferni").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The saved text equals the input including its "@id", which is not among the app's fields.
  EXPECT_EQ(lib::ReadFile(ConfigAutosavePath(), 1 << 20).value(), text);
  EXPECT_EQ(configObjectPath("main").value_or(""), "/config/apps/lctest_a");
  // the storage of the configuration is the default file storage under the data directory
  EXPECT_NE(morvane::DefaultStorage(), nullptr);

  // The first load's file is removed so that a file found later could only come from one of the
  // next two loads.
  std::filesystem::remove(ConfigAutosavePath());
  ASSERT_FALSE(Load(R"({"admin":{"config":{"persist":false}},"apps":{}})", false));
  EXPECT_FALSE(lib::FileExists(ConfigAutosavePath()));
  ASSERT_FALSE(Load("null", false));  // an empty configuration, never saved
  EXPECT_FALSE(lib::FileExists(ConfigAutosavePath()));
}

TEST_F(Lifecycle, IDsAreIndexedAndMustBeUnique) {
  std::map<std::string, std::string> index;
  lib::json::ParseOptions opts;
  // With numbers parsed as doubles, 1 and 1.0 are the same ID, which the duplicate case below
  // depends on.
  opts.numbers_as_double = true;
  auto parse = [&](std::string_view t) { return lib::json::Parse(t, opts).value(); };

  // Array elements are addressed by position, so the first nested object is /config/a/0. Numeric
  // IDs become text in shortest form with a signed exponent of at least two digits: 1e21 is
  // indexed as "1e+21" and 0.00001 as "1e-05".
  ASSERT_FALSE(indexConfigObjects(parse(R"({"@id":"top","a":[{"@id":1.5},{"@id":1e21},{"@id":0.00001}]})"),
                                  "/config", index));
  EXPECT_EQ(index.at("top"), "/config");
  EXPECT_EQ(index.at("1.5"), "/config/a/0");
  EXPECT_EQ(index.at("1e+21"), "/config/a/1");
  EXPECT_EQ(index.at("1e-05"), "/config/a/2");

  index.clear();
  Error dup = indexConfigObjects(parse(R"({"a":{"@id":1},"b":{"@id":1.0}})"), "/config", index);
  EXPECT_EQ(dup.message(), "duplicate ID '1' found at /config/a and /config/b");
  index.clear();
  Error bad = indexConfigObjects(parse(R"({"a":{"@id":true}})"), "/config", index);
  EXPECT_EQ(bad.message(), "/config/a: @id field must be a string or number");

  // a document with a bad ID fails to load and is not kept
  Error err = Load(R"({"apps":{"lctest_a":{"@id":null}}})", false);
  EXPECT_EQ(err.message(), "indexing config: /config/apps/lctest_a: @id field must be a string or number");
  EXPECT_EQ(raw(), "null\n");
}

TEST_F(Lifecycle, EditsByPathAndIfMatch) {
  ASSERT_FALSE(Load(doc(R"("lctest_a":{"name":"one"})"), false));
  std::string body;
  ASSERT_FALSE(readConfig("/config/apps/lctest_a", &body));
  // The tag is a quoted string holding the path, a space and the 64-bit hash of the body in 16 hex
  // digits. The hash covers the body exactly as readConfig returned it.
  const std::string etag = lib::Sprintf("\"/config/apps/lctest_a %016x\"", lib::XXHash64(body, 0));

  events().clear();
  // The tag names the app object while the edit targets its name member: the hash is checked
  // against the path inside the tag, not the path being changed.
  ASSERT_FALSE(changeConfig("PATCH", "/config/apps/lctest_a/name", "\"two\"", etag, false));
  EXPECT_EQ(events(), (std::vector<std::string>{"provision two", "start two", "stop one", "cleanup one"}));

  // the part changed since the tag was made
  Error stale = changeConfig("PATCH", "/config/apps/lctest_a/name", "\"three\"", etag, false);
  ASSERT_NE(lib::As<APIError>(stale), nullptr);
  EXPECT_EQ(lib::As<APIError>(stale)->http_status, 412);
  EXPECT_EQ(stale.message(), "If-Match header did not match current config hash");
  // A malformed header is told apart from a stale one: 400 for a value without quotes, 412 for a
  // hash that no longer matches.
  Error unquoted = changeConfig("PATCH", "/config/apps/lctest_a/name", "\"x\"", "abc", false);
  EXPECT_EQ(lib::As<APIError>(unquoted)->http_status, 400);
  EXPECT_EQ(changeConfig("GET", "/config", "", "", false).message(), "method not allowed");
  // The name is already "two", so changeConfig reports the unchanged sentinel, which Load turns
  // into success.
  EXPECT_TRUE(lib::Is(changeConfig("PATCH", "/config/apps/lctest_a/name", "\"two\"", "", false), errConfigUnchanged()));
}

TEST_F(Lifecycle, DeletingTheWholeDocumentLoadsTheEmptyConfiguration) {
  // every way of naming the root: "/id/<id>" of a top-level "@id" arrives as "/config"
  for (const char* path : {"/config/", "/config/...", "/config"}) {
    // Each round loads the document again, because the previous round deleted it.
    ASSERT_FALSE(Load(R"({"@id":"top","apps":{"lctest_a":{"name":"one"}}})", false)) << path;
    events().clear();
    Error err = changeConfig("DELETE", path, "", "", false);
    EXPECT_FALSE(err) << path << ": " << err.message();
    EXPECT_EQ(events(), (std::vector<std::string>{"stop one", "cleanup one"})) << path;
    EXPECT_EQ(raw(), "null\n") << path;
    // Deleting the root leaves an empty configuration running, unlike Stop, after which
    // hasConfig() is false.
    EXPECT_TRUE(ActiveContext().hasConfig()) << path;
    EXPECT_FALSE(configObjectPath("top")) << path;
  }
}

// A blocking loopback client.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is stored rather than asserted, since one caller expects the connection to be
    // refused.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // A five-second receive limit turns a missing reply into "recv failed" instead of a hung test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // A single recv is taken as the whole reply, so messages must be short; with the echo prefix
  // they have to fit in 256 bytes.
  std::string roundTrip(std::string_view msg) {
    if (send(fd_, msg.data(), msg.size(), 0) != static_cast<ssize_t>(msg.size())) return "send failed";
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "recv failed";
  }

 private:
  int fd_;
  bool connected_ = false;
};

int freePort() { return lib::net::testing::FreeLoopbackPort(); }

TEST_F(Lifecycle, ListenerSurvivesReload) {
  // The port is chosen once and used by both generations, so the reload really contends for the
  // same address.
  const int port = freePort();
  auto config = [&](std::string_view name) {
    return doc(lib::Sprintf(R"("lctest_echo":{"name":"%s","listen":"tcp/127.0.0.1:%d"})", name, port));
  };
  ASSERT_FALSE(Load(config("old"), false));
  Client early(port);
  ASSERT_TRUE(early.connected());
  EXPECT_EQ(early.roundTrip("hi"), "old:hi");

  // the new generation listens on the same address while the old one still
  // holds it: no moment without the socket, no "address in use"
  ASSERT_FALSE(Load(config("new"), false));
  // This connection was accepted by the old generation, whose serve task still answers after its
  // listener has closed.
  EXPECT_EQ(early.roundTrip("still"), "old:still");
  Client late(port);
  ASSERT_TRUE(late.connected());
  EXPECT_EQ(late.roundTrip("hello"), "new:hello");

  // once no configuration uses the address, the socket closes
  Stop();
  Client refused(port);
  EXPECT_FALSE(refused.connected());
}

TEST_F(Lifecycle, ConfigLoaderFailureStopsWhatStarted) {
  Error err = Load(R"({"admin":{"config":{"load":{"module":"lctest","fail":true}}},"apps":{"lctest_a":{"name":"a"}}})",
                   false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("loading dynamic config from "), std::string::npos) << err.message();
  EXPECT_NE(err.message().find(": source unreachable"), std::string::npos) << err.message();
  // The app had already started when the loader failed, so the unwinding has to stop it as well as
  // clean it up.
  EXPECT_EQ(events(), (std::vector<std::string>{"provision a", "start a", "stop a", "cleanup a"}));
  EXPECT_FALSE(ActiveContext().hasConfig());
}

TEST_F(Lifecycle, FetchedConfigIsAppliedAfterTheChange) {
  const std::string fetched = doc(R"("lctest_a":{"name":"fetched"})");
  // Marshalling the string quotes and escapes it, so the %s below can insert it as the value of
  // "doc".
  lib::Result<std::string> loader_doc = lib::json::Marshal(fetched);
  ASSERT_TRUE(loader_doc);
  ASSERT_FALSE(Load(lib::Sprintf(R"({"admin":{"config":{"load":{"module":"lctest","doc":%s}}},"apps":{}})",
                                 *loader_doc),
                    false));
  // applied by a task of its own once the first change has let go of the lock
  auto applied = [] {
    // One copy of the context serves both checks, so they look at the same generation even if a
    // swap happens in between.
    Context active = ActiveContext();
    return active.hasConfig() && active.config()->apps.count("lctest_a") > 0;
  };
  // Load may return before the fetched document is applied, so this polls for up to 500 × 10 ms,
  // about five seconds, and stops as soon as it is active.
  for (int i = 0; i < 500 && !applied(); i++) usleep(10000);
  ASSERT_TRUE(applied());
  EXPECT_EQ(raw(), fetched + "\n");
  EXPECT_NE(std::find(events().begin(), events().end(), "start fetched"), events().end());
}

TEST_F(Lifecycle, ReloadGaugesAndTheGenerationRegistry) {
  ASSERT_FALSE(Load(doc(R"("lctest_a":{"name":"m"})"), false));
  EXPECT_EQ(coreMetrics().config_success->value(), 1);
  EXPECT_GT(coreMetrics().config_success_time->value(), 0);

  std::vector<lib::metrics::MetricFamily> families;
  // The metrics are gathered from the active context's registry, so a configuration must be
  // running at this point.
  ASSERT_FALSE(ActiveContext().GetMetricsRegistry()->Gather(families));
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  for (const char* want : {"ferni_build_info", "ferni_config_last_reload_successful",
                           "ferni_config_last_reload_success_timestamp_seconds", "process_open_fds",
                           "ferni_runtime_event_loops"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

  EXPECT_TRUE(Load(doc(R"("lctest_a":{"name":"x","fail_provision":true})"), false));
  // A refused load sets the success gauge to 0 even though the earlier configuration keeps
  // running.
  EXPECT_EQ(coreMetrics().config_success->value(), 0);
}

TEST_F(Lifecycle, ValidateProvisionsWithoutStarting) {
  auto cfg = std::make_shared<Config>();
  // The app goes straight into the raw app map, so no document is parsed and Validate receives a
  // Config built in memory.
  cfg->apps_raw["lctest_a"] = lib::json::RawJSON(R"({"name":"v"})");
  ASSERT_FALSE(Validate(cfg));
  // Validation cleans up what it provisioned before returning; there is no start, and so no stop.
  EXPECT_EQ(events(), (std::vector<std::string>{"provision v", "cleanup v"}));
}

TEST_F(Lifecycle, LastConfigRecord) {
  SetLastConfig("conf/Ferni.json", "json", nullptr);
  // An empty adapter name matches a record made with "json".
  EXPECT_TRUE(lastConfigMatches("conf/Ferni.json", ""));
  EXPECT_TRUE(lastConfigMatches("other/Ferni.json", "json"));  // same last element
  EXPECT_FALSE(lastConfigMatches("conf/Ferni.json", "voviridod"));
  // The same file and adapter leave the record in place; the empty pair below differs from it and
  // clears it.
  ClearLastConfigIfDifferent("conf/Ferni.json", "json");
  EXPECT_TRUE(lastConfigMatches("conf/Ferni.json", ""));
  ClearLastConfigIfDifferent("", "");
  EXPECT_FALSE(lastConfigMatches("conf/Ferni.json", ""));
}

}  // namespace
}  // namespace ferni
