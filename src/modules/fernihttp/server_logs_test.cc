/*
 * Checks that the log settings decode, pick loggers by host, skip hosts and shape entries as the
 * header promises. Settings are parsed from JSON and normalized, then either queried directly or
 * handed to logRequest together with a request, a recorder and a replacer. Loggers write into
 * memory, so tests compare finished JSON lines, often the whole line, which also pins the order of
 * the fields. The access log tests share one fixture whose request, state, recorder and output are
 * built afresh for each test. A test that logs several times clears the output in between.
 */
#include "modules/fernihttp/server_logs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "lib/http/request.h"
#include "lib/json/parse.h"
#include "lib/log/test_util.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp {
namespace {

namespace log = lib::log;
namespace http = lib::http;
using testing::FakeWriter;

// Decodes the settings strictly, then normalizes them, so tests that use this helper see
// lower-case keys: "EXAMPLE.com" is stored as "example.com". A decoding error marks the test as
// failed but does not stop it, and the caller still gets whatever was filled in.
ServerLogConfig parseConfig(std::string_view json) {
  ServerLogConfig c;
  EXPECT_FALSE(lib::json::StrictUnmarshalJSON(json, c)) << json;
  c.normalizeLoggerNames();
  return c;
}

// The logger names of the lines written, in order.
std::vector<std::string> loggerNames(const log::MemoryWriter& out) {
  std::vector<std::string> names;
  for (const std::string& line : out.lines()) {
    lib::Result<lib::json::Value> v = lib::json::Parse(line);
    const lib::json::Value* name = v.ok() ? v->find("logger") : nullptr;
    // A line that is not JSON, or that has no "logger", gives an empty name instead of being
    // dropped, so the result has as many elements as there are lines.
    names.push_back(name ? name->string() : "");
  }
  return names;
}

TEST(StringArray, DecodesOneStringOrAListOfStrings) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
    bool ok;
  };
  const Case cases[] = {
      {R"("a")", {"a"}, true},           {R"(["a","b"])", {"a", "b"}, true}, {R"([])", {}, true},
      {R"(5)", {}, false},               {R"({"a":"b"})", {}, false},        {R"(null)", {}, false},
      {R"(["a",1])", {}, false},         {R"(true)", {}, false},
  };
  for (const Case& c : cases) {
    StringArray a;
    lib::Error err = a.UnmarshalJSON(c.json);
    if (!c.ok) {
      EXPECT_EQ(err.message(), "unsupported type") << c.json;
      // After a refusal the contents of values are left unchecked; only the error text is part of
      // the promise.
      continue;
    }
    EXPECT_FALSE(err) << c.json;
    EXPECT_EQ(a.values, c.want) << c.json;
  }
  // The same refusal has to surface when the list sits inside the settings. The text is searched
  // for rather than compared, so the outer decoder may add where the error happened.
  ServerLogConfig c;
  lib::Error err = lib::json::StrictUnmarshalJSON(R"({"logger_names":{"a.com":{"x":1}}})", c);
  EXPECT_NE(err.message().find("unsupported type"), std::string::npos) << err.message();
}

// The map orders keys by byte, which puts "A.COM" before "a.com". Merging therefore starts with x,
// y, and the later y, z, y adds only z.
TEST(ServerLogConfig, NormalizingMergesKeysThatDifferInCase) {
  ServerLogConfig c = parseConfig(R"({"logger_names":{"a.com":["y","z","y"],"A.COM":["x","y"],"b.com":"q"}})");
  ASSERT_EQ(c.logger_names.size(), 2u);
  // "A.COM" sorts first, so its names lead.
  EXPECT_EQ(c.logger_names["a.com"].values, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(c.logger_names["b.com"].values, (std::vector<std::string>{"q"}));
  // A lone string comes back as a list of one, and the settings left at their defaults are
  // omitted, so only logger_names remains in the output.
  EXPECT_EQ(*lib::json::Marshal(c), R"({"logger_names":{"a.com":["x","y","z"],"b.com":["q"]}})");
}

// For "q.r.c" the forms tried are "q.r.c", "*.r.c" and "*.*.c", and the last one is a key. "..c"
// also has three labels, but two are empty, and it is expected to fall back to the default: an
// empty label does not count as a match for "*".
TEST(ServerLogConfig, LoggerNamesForAHostTryWildcardLabelsFromTheLeft) {
  const ServerLogConfig c = parseConfig(
      R"({"default_logger_name":"other","logger_names":{"a.b.c":"abc","*.example.com":"one","*.*.c":"two","x.*.com":"never"}})");
  struct Case {
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"A.B.C", "abc"},          // exact, any case
      {"www.example.com", "one"},
      {"a.www.example.com", "other"},  // "*.example.com" stands for one label only
      {"q.r.c", "two"},
      {"x.y.com", "other"},      // "*" not leftmost never matches
      {"", "other"},
      {"..c", "other"},
  };
  for (const Case& k : cases) {
    std::span<const std::string> names = c.getLoggerHosts(k.host);
    // Must stop the test on a wrong size, because the next line reads the first element.
    ASSERT_EQ(names.size(), 1u) << k.host;
    EXPECT_EQ(names[0], k.want) << k.host;
  }
}

TEST(ServerLogConfig, SkipRules) {
  const ServerLogConfig c = parseConfig(
      R"({"logger_names":{"*.mapped.com":"m","both.com":"b"},"skip_hosts":["both.com","*.internal","quiet.com"]})");
  const ServerLogConfig unmapped = parseConfig(R"({"logger_names":{"a.com":"a"},"skip_unmapped_hosts":true})");
  struct Case {
    // The rows point at the two settings objects above, which therefore have to be declared before
    // the table and outlive the loop.
    const ServerLogConfig* config;
    std::string host;
    bool skip;
  };
  const Case cases[] = {
      {&c, "x.mapped.com", false},  {&c, "both.com", false},  // mapped beats skip_hosts
      {&c, "QUIET.com", true},      {&c, "db.internal", true},
      {&c, "a.db.internal", false}, {&c, "elsewhere.org", false},
      {&unmapped, "A.com", false},  {&unmapped, "b.com", true},
  };
  for (const Case& k : cases) EXPECT_EQ(k.config->skipHost(k.host), k.skip) << k.host;
}

// A request served through a state, a recorder over a fake writer, and
// the access logger writing into memory.
class AccessLogTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: request_ must stay
  // declared before state_, writer_ before recorder_, and out_ before access_, since each later
  // one is built from the earlier one.
  AccessLogTest() : state_(request_), recorder_(writer_, nullptr, nullptr) {
    request_.method = "GET";
    request_.request_uri = "/path?q=1";
    request_.host = "example.com:8443";
    request_.remote_addr = "192.0.2.7:5555";
    request_.proto = "HTTP/1.1";
    request_.header.Add("Authorization", "Basic c2VjcmV0");
    request_.header.Add("Accept", "a");
    request_.header.Add("Accept", "b");
    state_->writer = &recorder_;
  }

  // The header is added before WriteHeader because a response's headers go out with its status.
  // The assertions here return only from this helper, so after a failure the calling test still
  // runs on.
  void respond(int status, std::string_view body) {
    recorder_.Header().Add("Set-Cookie", "id=1");
    ASSERT_FALSE(testing::Run(recorder_.WriteHeader(status)));
    ASSERT_FALSE(testing::Run(recorder_.Write(std::span<const char>(body.data(), body.size()))));
  }

  // Makes one entry from the fixture's request and recorder. The entry is written before this
  // returns, so config may be a temporary such as ServerLogConfig{} although the input holds only
  // its address.
  void logWith(const ServerLogConfig& config, int64_t bytes_read = -1, lib::Error write_error = {}) {
    AccessLogInput in;
    in.logger = &access_;
    in.config = &config;
    in.request = &request_;
    in.recorder = &recorder_;
    // A fixed time keeps the output exact: 1500000 ns appears as 0.0015 (seconds) in the entry's
    // "duration" and as 1.5 in "http.response.duration_ms".
    in.duration = lib::Duration(1500000);  // 1.5ms
    in.replacer = &state_->replacer();
    in.bytes_read = bytes_read;
    // The input carries this flag apart from the settings, so it has to be copied over for
    // should_log_credentials to take effect.
    in.should_log_credentials = config.should_log_credentials;
    in.write_error = std::move(write_error);
    logRequest(in);
  }

  // Shared between the logger's core and the test, which reads back the lines the core wrote.
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::Logger access_ = log::Logger(log::NewTestCore(out_)).Named("http.log.access");
  http::Request request_;
  RequestStateHandle state_;
  FakeWriter writer_;
  ResponseRecorder recorder_;
};

TEST_F(AccessLogTest, EntryHoldsTheRequestTheResponseAndTheExtraFields) {
  respond(201, "hello");
  state_->extra_log_fields().Add(log::String("uuid", "u-1"));
  request_.header.Add("Accept", "c");  // handlers change the live request...
  request_.method = "POST";            // ...but method, target and address show what came in
  state_->original.method = "GET";
  state_->original.request_uri = "/path?q=1";
  state_->original.remote_addr = "192.0.2.7:5555";
  // The saved method, target and address count only once this flag is set; the entry then shows
  // GET although the live request now says POST. Headers are not part of this, so the added "c"
  // does appear under Accept.
  state_->original_saved = true;
  // This placeholder is the source of the entry's "user_id".
  state_->replacer().Set("http.auth.user.id", "alice");
  logWith(ServerLogConfig{}, 12, lib::Error("broken pipe"));
  ASSERT_EQ(out_->lines().size(), 1u);
  // The size 5 is the length of "hello", and 12 is the bytes_read passed in. "client_ip" is empty
  // because its variable was not set. The extra field "uuid" comes last, after the entry's own
  // fields.
  EXPECT_EQ(out_->lines()[0],
            R"({"level":"info","logger":"http.log.access","msg":"handled request","request":{"remote_ip":"192.0.2.7",)"
            R"("remote_port":"5555","client_ip":"","proto":"HTTP/1.1","method":"GET","host":"example.com:8443",)"
            R"("uri":"/path?q=1","headers":{"Authorization":["REDACTED"],"Accept":["a","b","c"]}},"bytes_read":12,)"
            R"("user_id":"alice","duration":0.0015,"size":5,"status":201,"resp_headers":{"Set-Cookie":["REDACTED"]},)"
            R"("write_error":"broken pipe","uuid":"u-1"})");
  Replacer& repl = state_->replacer();
  EXPECT_EQ(repl.GetString("http.response.status"), "201");
  EXPECT_EQ(repl.GetString("http.response.size"), "5");
  EXPECT_EQ(repl.GetString("http.response.duration"), "1.5ms");
  EXPECT_EQ(repl.GetString("http.response.duration_ms"), "1.5");
}

TEST_F(AccessLogTest, CredentialsShowInFullWhenAsked) {
  respond(200, "");
  logWith(parseConfig(R"({"should_log_credentials":true})"));
  ASSERT_EQ(out_->lines().size(), 1u);
  const std::string line = out_->lines()[0];
  EXPECT_NE(line.find(R"("Authorization":["Basic c2VjcmV0"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("resp_headers":{"Set-Cookie":["id=1"]})"), std::string::npos) << line;
  // Request and response headers are redacted separately, so beyond the two values found above,
  // the marker must be absent from the entire line.
  EXPECT_EQ(line.find("REDACTED"), std::string::npos) << line;
}

TEST_F(AccessLogTest, RequestObjectOverTLSAndWithoutAPort) {
  auto tls = std::make_shared<lib::tls::ConnectionState>();
  tls->version = 772;
  tls->cipher_suite = 4865;
  tls->negotiated_protocol = "h2";
  tls->server_name = "example.com";
  tls->did_resume = true;
  request_.tls = tls;
  // An address that does not split into host and port goes whole into "remote_ip", and
  // "remote_port" is empty.
  request_.remote_addr = "@";
  request_.transfer_encoding = {"chunked"};
  request_.header.Clear();
  SetVar(request_, "client_ip", 5);  // not a string: left out
  logWith(ServerLogConfig{});
  ASSERT_EQ(out_->lines().size(), 1u);
  const std::string line = out_->lines()[0];
  // "proto" directly follows "remote_port" here: a client_ip variable that is not a string drops
  // the field, whereas an unset one gives an empty string.
  EXPECT_NE(line.find(R"("request":{"remote_ip":"@","remote_port":"","proto":"HTTP/1.1","method":"GET",)"
                      R"("host":"example.com:8443","uri":"/path?q=1","headers":{},"transfer_encoding":["chunked"],)"
                      R"("tls":{"resumed":true,"version":772,"cipher_suite":4865,"proto":"h2",)"
                      R"("server_name":"example.com","ech":false}})"),
            std::string::npos)
      << line;
}

TEST_F(AccessLogTest, MessageAndLevelFollowStatusAndVariables) {
  struct Case {
    int status;
    // Being optional tells an unset variable from an empty one. With status 503, unset leaves the
    // level to the status and gives "error", while an empty string overrides it and gives "info".
    std::optional<PlaceholderValue> log_level;
    bool unhandled;
    std::string want_level;
    std::string want_msg;
  };
  const Case cases[] = {
      {0, std::nullopt, false, "info", "handled request"},  // nothing written
      {200, std::nullopt, true, "info", "NOP"},
      {503, std::nullopt, false, "error", "handled request"},
      {200, PlaceholderValue("WARNING"), false, "warn", "handled request"},
      {503, PlaceholderValue(""), false, "info", "handled request"},
      {503, PlaceholderValue("Debug"), false, "debug", "handled request"},
      {503, PlaceholderValue("fatal"), false, "error", "handled request"},
      {200, PlaceholderValue("verbose"), false, "info", "handled request"},
      {200, PlaceholderValue(3), false, "info", "handled request"},
  };
  for (const Case& c : cases) {
    // Each row gets its own request, state and recorder, so variables and status do not leak into
    // the next. Only the logger and its output are shared, hence the clear before each entry.
    http::Request r;
    RequestStateHandle st(r);
    FakeWriter w;
    ResponseRecorder rec(w, nullptr, nullptr);
    if (c.status) {
      ASSERT_FALSE(testing::Run(rec.WriteHeader(c.status)));
    }
    if (c.log_level) SetVar(r, "log_level", *c.log_level);
    if (c.unhandled) SetVar(r, "unhandled", true);
    out_->clear();
    ServerLogConfig config;
    // The remaining members keep their defaults. No replacer is given, yet the entry must still be
    // written, and the default bytes_read of -1 must show as 0.
    AccessLogInput in{&access_, &config, &r, &rec};
    logRequest(in);
    ASSERT_EQ(out_->lines().size(), 1u);
    lib::Result<lib::json::Value> v = lib::json::Parse(out_->lines()[0]);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->find("level")->string(), c.want_level) << c.status << " " << out_->lines()[0];
    EXPECT_EQ(v->find("msg")->string(), c.want_msg) << c.status;
    EXPECT_EQ(v->find("status")->number().toInt64(), c.status);
    EXPECT_EQ(v->find("size")->number().toInt64(), 0);
    EXPECT_EQ(v->find("bytes_read")->number().toInt64(), 0);
  }
}

TEST_F(AccessLogTest, LogSkipWritesNothingAndSetsNoPlaceholder) {
  respond(200, "x");
  SetVar(request_, "log_skip", true);
  logWith(ServerLogConfig{});
  EXPECT_TRUE(out_->lines().empty());
  // Unlike an entry that the logger's level rejects, a skipped one leaves the placeholders unset.
  EXPECT_FALSE(state_->replacer().Get("http.response.status"));
  EXPECT_FALSE(state_->replacer().Get("http.response.duration_ms"));
}

TEST_F(AccessLogTest, ExtraFieldsSetReplacesAddAppends) {
  state_->extra_log_fields().Set(log::String("uuid", "first"));
  state_->extra_log_fields().Set(log::String("uuid", "second"));
  state_->extra_log_fields().Add(log::String("tag", "a"));
  state_->extra_log_fields().Add(log::String("tag", "b"));
  logWith(ServerLogConfig{});
  ASSERT_EQ(out_->lines().size(), 1u);
  const std::string line = out_->lines()[0];
  // The second Set replaced "first", while the two Adds leave the key "tag" twice in the same JSON
  // object, in the order they were made.
  EXPECT_TRUE(line.ends_with(R"("uuid":"second","tag":"a","tag":"b"})")) << line;
}

TEST_F(AccessLogTest, ManyExtraFieldsAllReachTheEntry) {
  std::vector<std::string> keys;
  // The keys are complete before the first field is made, and they outlive the log call, so a
  // field that merely refers to its key would stay valid.
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
  for (const std::string& k : keys) state_->extra_log_fields().Add(log::Int(k, 1));
  logWith(ServerLogConfig{});
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_TRUE(out_->lines()[0].ends_with(R"("k38":1,"k39":1})")) << out_->lines()[0];
}

TEST_F(AccessLogTest, HostAndVariablePickTheLoggers) {
  const ServerLogConfig mapped = parseConfig(R"({"logger_names":{"EXAMPLE.com":["one","two"]}})");
  // These settings were not provisioned, so this also covers children made on demand; the next
  // case covers those made beforehand.
  logWith(mapped);  // host example.com:8443, port ignored
  EXPECT_EQ(loggerNames(*out_), (std::vector<std::string>{"http.log.access.one", "http.log.access.two"}));

  out_->clear();
  ServerLogConfig defaulted = parseConfig(R"({"default_logger_name":"rest","logger_names":{"a.com":"a"}})");
  const log::Logger bases[] = {access_};
  defaulted.provisionLoggers(bases);
  logWith(defaulted);
  EXPECT_EQ(loggerNames(*out_), (std::vector<std::string>{"http.log.access.rest"}));

  out_->clear();
  // The variable wins over the host, which would match "example.com" in these settings. Its empty
  // name stands for the access logger itself, so the first line carries no suffix.
  SetVar(request_, "access_logger_names", PlaceholderValue::Of(*lib::json::Parse(R"(["","extra"])")));
  logWith(mapped);
  EXPECT_EQ(loggerNames(*out_), (std::vector<std::string>{"http.log.access", "http.log.access.extra"}));
  EXPECT_EQ(mapped.wrapLogger(access_, request_).size(), 2u);
}

TEST_F(AccessLogTest, RejectingLoggerStillSetsThePlaceholders) {
  auto quiet_out = std::make_shared<log::MemoryWriter>();
  // This core accepts only errors and above. Nothing was written to the recorder, so the entry has
  // status 0 and level info and is rejected.
  const log::Logger quiet(log::NewTestCore(quiet_out, log::Level::kError));
  // The settings are null here, which logRequest has to accept.
  AccessLogInput in{&quiet, nullptr, &request_, &recorder_};
  in.replacer = &state_->replacer();
  logRequest(in);
  EXPECT_TRUE(quiet_out->lines().empty());
  EXPECT_TRUE(state_->replacer().Get("http.response.status"));  // still set for later readers
}

TEST(ErrLogValues, HandlerErrorsAndPlainErrors) {
  // The handler error sits one level down, so it must be found through the wrapping. The message
  // is then its cause alone, without "while serving: ". The pointer he refers into wrapped, which
  // must stay alive while it is used.
  lib::Error wrapped = lib::Errorf("while serving: %w", Error(404, lib::Error("no such page")));
  ErrLogValues v = errLogValues(wrapped);
  const HandlerError* he = AsHandlerError(wrapped);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(v.status, 404);
  EXPECT_EQ(v.msg, "no such page");

  auto out = std::make_shared<log::MemoryWriter>();
  const log::Logger logger(log::NewTestCore(out));
  logger.Debug(v.msg, v.fields);
  // The id and trace are not constants the test knows, so the expected line is assembled from the
  // error itself.
  EXPECT_EQ(out->lines().at(0), R"({"level":"debug","msg":"no such page","status":404,"err_id":")" + he->id +
                                    R"(","err_trace":")" + he->Trace() + R"("})");

  ErrLogValues bare = errLogValues(StatusError(502));
  EXPECT_EQ(bare.status, 502);
  EXPECT_EQ(bare.msg, ": HTTP 502") << "no cause: the whole error's text";

  // The error passed in is a temporary; the fields remain usable afterwards because the result
  // keeps the error they refer to.
  ErrLogValues plain = errLogValues(lib::Error("boom"));
  EXPECT_EQ(plain.status, 500);
  out->clear();
  // As the nested "first_error" of an entry about failed error routes.
  logger.Error("error handling handler error", log::String("error", "routes failed"),
               log::Object("first_error", plain));
  // In object form the status is left out, and a plain error's text appears twice, as "msg" and as
  // "error".
  EXPECT_EQ(out->lines().at(0), R"({"level":"error","msg":"error handling handler error","error":"routes failed",)"
                                R"("first_error":{"msg":"boom","error":"boom"}})");
}

class TraceProbe final : public Module {
 public:
  // Must not be empty by default: the field is omitted when empty, and "module" would then have no
  // setting to show.
  std::string body = "hi";
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TraceProbe>("http.handlers.trace_probe"); }
};
FERNI_JSON_FIELDS(TraceProbe, (body, "body", omitempty));

TEST(TraceEntry, NamesTheModuleAndCarriesItsSettings) {
  auto out = std::make_shared<log::MemoryWriter>();
  const log::Logger trace = log::Logger(log::NewTestCore(out)).Named("http.log.trace");
  http::Request r;
  logTraceEntry(trace, TraceProbe(), r, false);
  ASSERT_EQ(out->lines().size(), 1u);
  // The message is the last label of the module's id: "http.handlers.trace_probe" gives
  // "trace_probe".
  EXPECT_EQ(out->lines()[0], R"({"level":"debug","logger":"http.log.trace","msg":"trace_probe","module":{"body":"hi"}})");

  auto info_out = std::make_shared<log::MemoryWriter>();
  // The entry is at debug level, so a core that starts at info must drop it.
  logTraceEntry(log::Logger(log::NewTestCore(info_out, log::Level::kInfo)), TraceProbe(), r, false);
  EXPECT_TRUE(info_out->lines().empty());
}

}  // namespace
}  // namespace ferni::fernihttp
