/*
 * Checks the registry of global options and the values and errors that the registered parsers
 * give. Table rows go through evaluate, which parses a small options block, looks up the parser of
 * each line by name, runs it on a dispenser of its own and keeps the results in a map; render then
 * turns the wanted option's final value into text to compare. The registry is shared by the whole
 * test process and refuses a taken name, so a name registered here must be new. Two small modules
 * in the storage namespace serve the storage rows.
 */
#include "ferniconfig/httpfernifile/global_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/admin.h"
#include "ferni/storage_converter.h"
#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/log_directives.h"
#include "ferniconfig/httpfernifile/server_options.h"
#include "ferniconfig/voviridod/parser.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

// Gives 1 for an empty existing value and one more than the stored int otherwise, so a result of 2
// proves that the earlier value reached the parser. It leaves the dispenser alone, which lets a
// test call it on one without tokens.
lib::Result<std::any> countOccurrences(voviridod::Dispenser&, const std::any& existing) {
  // Both branches give an int. The cast throws std::bad_any_cast on any other type, so existing
  // must be a value that this function gave.
  return existing.has_value() ? std::any_cast<int>(existing) + 1 : 1;
}

TEST(GlobalOptions, RegisterAndLookUp) {
  RegisterGlobalOption("gotest_count", countOccurrences);
  const UnmarshalGlobalFunc* parser = GetGlobalOption("gotest_count");
  ASSERT_NE(parser, nullptr);
  voviridod::Dispenser d;
  lib::Result<std::any> first = (*parser)(d, std::any());
  ASSERT_TRUE(first);
  // Feeds the first result back as existing, as a second line of the same option would: 1 becomes
  // 2.
  lib::Result<std::any> second = (*parser)(d, *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::any_cast<int>(*second), 2);

  EXPECT_EQ(GetGlobalOption("gotest_missing"), nullptr);
  // A mere prefix of a registered name must not match.
  EXPECT_EQ(GetGlobalOption("gotest_coun"), nullptr);
}

// The DeathTest suffix makes googletest run this suite ahead of the ordinary ones.
TEST(GlobalOptionsDeathTest, DuplicateNameStopsTheProcess) {
  // Runs in the parent process and succeeds, so the name is already taken when the next statement
  // repeats it. EXPECT_DEATH runs its statement in a child process, and the stop there does not
  // end the test run.
  RegisterGlobalOption("gotest_twice", countOccurrences);
  EXPECT_DEATH(RegisterGlobalOption("gotest_twice", countOccurrences), "global option gotest_twice already registered");
  // This name was taken by a start-up registration, not by a test, so the check holds across both
  // ways of registering.
  EXPECT_DEATH(RegisterGlobalOption("servers", countOccurrences), "global option servers already registered");
}

// A storage module for the storage option, and a module of its namespace
// that is no storage.
class TestStorage final : public Module, public StorageConverter, public voviridod::Unmarshaler {
 public:
  std::string root;
  // The argument of the storage option is the last part of this ID: "storage teststore" looks up
  // ferni.storage.teststore.
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestStorage>("ferni.storage.teststore"); }
  // Gives an error whenever it is called; the storage rows compare the module's ID and JSON and
  // need no working storage.
  Result<std::shared_ptr<morvane::Storage>> MorvaneStorage() override { return Error("not here"); }
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    // Moves onto the module's name, the first token; NextArg then reads the rest of that line. For
    // "teststore /srv/certs" the root becomes /srv/certs.
    d.Next();
    if (d.NextArg()) root = d.Val();
    // Each block line must be "root" with a value, else parsing fails. The block is read after the
    // argument, so a root given here replaces one given there.
    while (d.NextBlock(0)) {
      if (d.Val() != "root" || !d.NextArg()) return d.ArgErr();
      root = d.Val();
    }
    return {};
  }
};
// With omitempty an empty root leaves no member in the JSON.
FERNI_JSON_FIELDS(TestStorage, (root, "root", omitempty));
FERNI_REGISTER_MODULE(TestStorage);

// Can be unmarshaled and lies in the storage namespace, but does not implement StorageConverter,
// so the "storage misfit" row reaches the error about the missing interface instead of a lookup or
// parsing error.
class NotAStorage final : public Module, public voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<NotAStorage>("ferni.storage.misfit"); }
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    d.Next();
    return {};
  }
};
FERNI_JSON_FIELDS(NotAStorage);
FERNI_REGISTER_MODULE(NotAStorage);

std::string json(const auto& v) { return *lib::json::Marshal(v); }

// An option's stored value as text: scalars as they are, records as JSON.
std::string render(const std::any& v) {
  // The pointer form of any_cast gives nullptr unless the stored type matches exactly. A row
  // therefore checks the type of the option's value along with its content: a port stored as a
  // long would not print as a number here but fall through to the last line.
  if (const auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
  if (const auto* n = std::any_cast<int>(&v)) return std::to_string(*n);
  if (const auto* d = std::any_cast<lib::Duration>(&v)) return d->String();
  // The quotes tell a single string from a list of strings: persist_config gives "off" in quotes,
  // while auto_https, a list, gives its words bare.
  if (const auto* s = std::any_cast<std::string>(&v)) return '"' + *s + '"';
  if (const auto* l = std::any_cast<std::vector<std::string>>(&v)) return lib::Join(*l, " ");
  if (const auto* a = std::any_cast<std::shared_ptr<AdminConfig>>(&v)) return "admin " + json(**a);
  if (const auto* m = std::any_cast<std::shared_ptr<fernihttp::Metrics>>(&v)) return "metrics " + json(**m);
  // The module must be held as a shared_ptr to Module itself; a shared_ptr to the concrete type
  // would not match this cast.
  if (const auto* m = std::any_cast<std::shared_ptr<Module>>(&v))
    return GetModuleID(m->get()) + " " + *MarshalModule(**m);
  if (const auto* sets = std::any_cast<std::vector<serverOptions>>(&v)) {
    std::string out = "servers";
    // The brackets keep a server without an address visible: a line ":443" and a bare line give
    // "servers [:443] []".
    for (const serverOptions& so : *sets) out += " [" + so.ListenerAddress + "]";
    return out;
  }
  if (const auto* values = std::any_cast<std::vector<ConfigValue>>(&v)) {
    std::string out;
    // Values are parted by a space, so two default_bind lines "a" and "b" give bind["a"][]
    // bind["b"][], the second list of each being its protocols.
    for (const ConfigValue& cv : *values) {
      if (!out.empty()) out += ' ';
      if (const auto* bind = std::any_cast<addressesWithProtocols>(&cv.Value))
        out += cv.Class + json(bind->addresses) + json(bind->protocols);
      else if (const auto* log = std::any_cast<namedCustomLog>(&cv.Value))
        out += cv.Class + ":" + log->name;
    }
    return out;
  }
  // A type not handled above shows up by name in the failure message instead of as an empty text.
  return std::string("a value of type ") + lib::DemangledTypeName(v.type());
}

// Evaluates a global options block the way the setup stores its lines:
// servers, log and default_bind accumulate, the others replace. Gives the
// option's final value, or the first parser's error.
std::string evaluate(std::string_view option, std::string_view block) {
  voviridod::ParseResult parsed = voviridod::Parse("Testfile", "{\n" + std::string(block) + "\n}\n");
  if (parsed.error) return "parse: " + parsed.error.message();
  Options options;
  // A segment is one option line together with its nested block, so a repeated option comes round
  // once for each occurrence, in the order written.
  for (const voviridod::Segment& seg : parsed.blocks.at(0).segments) {
    const std::string name = seg.Directive();
    const UnmarshalGlobalFunc* parser = GetGlobalOption(name);
    if (!parser) return "unregistered: " + name;
    // A new dispenser stands before the first token, the option's name, as a parser expects.
    voviridod::Dispenser d(seg.tokens);
    // Indexing the map inserts an empty std::any the first time, which is what tells the parser
    // that there was no earlier occurrence.
    Result<std::any> value = (*parser)(d, options[name]);
    if (!value) return value.error().message();
    if (name == "servers") {
      // The parser gives one serverOptions per line, while the map holds a vector of them. On the
      // first line the cast finds an empty any and gives nullptr, so the vector is created then.
      auto* list = std::any_cast<std::vector<serverOptions>>(&options[name]);
      if (!list) options[name] = std::vector<serverOptions>{std::any_cast<serverOptions>(*value)};
      else list->push_back(std::any_cast<serverOptions>(*value));
    } else if (name == "log" || name == "default_bind") {
      auto* list = std::any_cast<std::vector<ConfigValue>>(&options[name]);
      // These parsers give a vector holding only their own line's values, so it is appended to the
      // stored one; assigning it would lose the earlier lines.
      const auto& line = std::any_cast<const std::vector<ConfigValue>&>(*value);
      if (!list) options[name] = line;
      else list->insert(list->end(), line.begin(), line.end());
    } else {
      // The last line wins: "grace_period 1s" followed by "grace_period 2m" leaves 2m0s.
      options[name] = *value;
    }
  }
  auto it = options.find(option);
  return it == options.end() ? "absent" : render(it->second);
}

// The default directive order with one change, as "order" stores it.
std::string orderWith(std::string_view change) {
  std::string order;
  for (std::string_view name : BuiltinDirectiveOrder()) {
    // Drops the directive from its default place, so it stands in the result once, at the place
    // asked for.
    if (name == "log_level") continue;
    // Has to come before the name is appended, and the matching check for "after vars" after it;
    // swapping them would put log_level on the wrong side.
    if (name == "header" && change == "before header") order += " log_level";
    order += (order.empty() ? "" : " ") + std::string(name);
    if (name == "vars" && change == "after vars") order += " log_level";
  }
  // Both ends are handled once the loop is done, when the rest of the order is complete.
  if (change == "first") order = "log_level " + order;
  if (change == "last") order += " log_level";
  return order;
}

// Voviridod lines begin on line 2 of the test file.
TEST(GlobalOptions, Values) {
  struct Case {
    std::string_view option;
    std::string_view block;
    std::string want;  // the stored value, or the error
  };
  // Asks for the default address instead of spelling it out, so the rows follow the value that the
  // admin code uses.
  const std::string default_admin = R"(admin {"listen":")" + DefaultAdminListen() + R"("})";
  const Case cases[] = {
      {"debug", "debug", "true"},
      {"debug", "debug off", "true"},
      {"http_port", "http_port 8080", "8080"},
      {"http_port", "http_port 99999", "99999"},
      {"https_port", "https_port 8443", "8443"},
      {"http_port", "http_port", "wrong argument count or unexpected line ending after 'http_port', at Testfile:2"},
      {"http_port", "http_port 80 81", "wrong argument count or unexpected line ending after '80', at Testfile:2"},
      {"https_port", "https_port all",
       "converting port 'all' to integer value: strconv.ParseInt: parsing \"all\": invalid syntax, at Testfile:2"},
      {"grace_period", "grace_period 10s 20s", "10s"},
      {"shutdown_delay", "shutdown_delay 1d", "24h0m0s"},
      {"grace_period", "grace_period 1s\ngrace_period 2m", "2m0s"},
      {"grace_period", "grace_period",
       "wrong argument count or unexpected line ending after 'grace_period', at Testfile:2"},
      {"grace_period", "grace_period soon", "time: invalid duration \"soon\""},
      {"default_sni", "default_sni a.example", "\"a.example\""},
      {"fallback_sni", "fallback_sni b.example", "\"b.example\""},
      {"default_sni", "default_sni", "wrong argument count or unexpected line ending after 'default_sni', at Testfile:2"},
      {"default_sni", "default_sni a b", "wrong argument count or unexpected line ending after 'b', at Testfile:2"},

      {"order", "order log_level first", orderWith("first")},
      {"order", "order log_level first\norder log_level last", orderWith("last")},
      {"order", "order log_level before header", orderWith("before header")},
      {"order", "order log_level after vars", orderWith("after vars")},
      {"order", "order nosuch first", "nosuch is not a registered directive, at Testfile:2"},
      {"order", "order log_level before log_level", "directive 'log_level' not found, at Testfile:2"},
      {"order", "order log_level before nosuch", "directive 'nosuch' not found, at Testfile:2"},
      {"order", "order log_level middle", "unknown positional 'middle', at Testfile:2"},
      {"order", "order log_level", "wrong argument count or unexpected line ending after 'log_level', at Testfile:2"},
      {"order", "order log_level first now", "wrong argument count or unexpected line ending after 'now', at Testfile:2"},
      {"order", "order log_level after", "wrong argument count or unexpected line ending after 'after', at Testfile:2"},
      {"order", "order log_level after vars now",
       "wrong argument count or unexpected line ending after 'now', at Testfile:2"},

      {"default_bind", "default_bind", R"(bind[""][])"},
      {"default_bind", "default_bind 127.0.0.1 ::1 {\n\tprotocols h1 h2\n}", R"(bind["127.0.0.1","::1"]["h1","h2"])"},
      {"default_bind", "default_bind {\n\tprotocols h1\n\tprotocols h3\n}", R"(bind[""]["h3"])"},
      {"default_bind", "default_bind a\ndefault_bind b", R"(bind["a"][] bind["b"][])"},
      {"default_bind", "default_bind {\n\tprotocols\n}", "protocols requires one or more arguments, at Testfile:3"},
      {"default_bind", "default_bind {\n\tports 80\n}", "unknown subdirective: ports, at Testfile:3"},

      {"storage", "storage teststore /srv/certs", R"(ferni.storage.teststore {"root":"/srv/certs"})"},
      {"storage", "storage teststore {\n\troot /srv/x\n}", R"(ferni.storage.teststore {"root":"/srv/x"})"},
      {"storage", "storage", "wrong argument count or unexpected line ending after 'storage', at Testfile:2"},
      {"storage", "storage nowhere",
       "getting module named 'ferni.storage.nowhere': module not registered: ferni.storage.nowhere, at Testfile:2"},
      {"storage", "storage misfit", "module ferni.storage.misfit is not a ferni.StorageConverter, at Testfile:2"},

      {"admin", "admin", default_admin},
      {"admin", "admin off", R"(admin {"disabled":true})"},
      {"admin", "admin localhost:2020 {\n\torigins\n}", R"(admin {"listen":"localhost:2020"})"},
      {"admin", "admin {\n\torigins a.example b.example\n\tenforce_origin\n}",
       R"(admin {"listen":")" + DefaultAdminListen() +
           R"(","enforce_origin":true,"origins":["a.example","b.example"]})"},
      {"admin", "admin off {\n\torigins a.example\n}",
       "No more option is allowed after turning off admin config, at Testfile:2"},
      {"admin", "admin off now", "No more option is allowed after turning off admin config, at Testfile:2"},
      {"admin", "admin a b", "wrong argument count or unexpected line ending after 'b', at Testfile:2"},
      {"admin", "admin {\n\tlisten :1\n}", "unrecognized parameter 'listen', at Testfile:3"},

      {"auto_https", "auto_https disable_certs ignore_loaded_certs", "disable_certs ignore_loaded_certs"},
      {"auto_https", "auto_https off off", "off off"},
      {"auto_https", "auto_https", "wrong argument count or unexpected line ending after 'auto_https', at Testfile:2"},
      {"auto_https", "auto_https on",
       "auto_https must be one of 'off', 'disable_redirects', 'disable_certs', or 'ignore_loaded_certs', at "
       "Testfile:2"},

      {"metrics", "metrics", "metrics {}"},
      {"metrics", "metrics {\n\tper_host\n\tobserve_catchall_hosts\n\totlp\n}",
       R"(metrics {"per_host":true,"observe_catchall_hosts":true,"otlp":true})"},
      {"metrics", "metrics {\n\tper_host on\n}", "unrecognized servers option 'on', at Testfile:3"},

      {"persist_config", "persist_config off", "\"off\""},
      {"persist_config", "persist_config on", "persist_config must be 'off', at Testfile:2"},
      {"persist_config", "persist_config",
       "wrong argument count or unexpected line ending after 'persist_config', at Testfile:2"},
      {"persist_config", "persist_config off now",
       "wrong argument count or unexpected line ending after 'now', at Testfile:2"},

      {"servers", "servers :443 {\n\tname secure\n}\nservers", "servers [:443] []"},
      {"log", "log access\nlog", "custom_log:access custom_log:default"},
  };
  // The block is printed on failure because many rows share the same option name.
  for (const Case& c : cases) EXPECT_EQ(evaluate(c.option, c.block), c.want) << c.block;
}

// The options of the TLS and PKI apps are registered, and fail clearly.
TEST(GlobalOptions, CertificateOptionsAreNotAvailableYet) {
  for (std::string_view name :
       {"storage_check", "storage_clean_interval", "renew_interval", "ocsp_interval", "acme_ca", "acme_ca_root",
        "acme_dns", "acme_eab", "cert_issuer", "skip_install_trust", "email", "on_demand_tls", "local_certs",
        "key_type", "ocsp_stapling", "cert_lifetime", "preferred_chains", "dns", "tls_resolvers",
        "tls_automate_names", "ech", "renewal_window_ratio", "pki"}) {
    // The argument and the block are made up: the error must come whatever follows the name, and
    // point at the option's line, not into its block. An option that was not registered would give
    // "unregistered: " instead and fail the row.
    EXPECT_EQ(evaluate(name, std::string(name) + " x {\n\ty\n}"),
              "the " + std::string(name) + " global option is not available in this build yet, at Testfile:2");
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
