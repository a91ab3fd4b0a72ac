/*
 * Covers adapter registration, lookup, the matching module entries and the two forms of a warning.
 * Registrations last for the whole process, so each test picks names of its own.
 */
#include "ferniconfig/configadapters.h"

#include <gtest/gtest.h>

#include "ferni/modules.h"

namespace ferni::ferniconfig {
namespace {

class EchoAdapter final : public Adapter {
 public:
  AdaptResult Adapt(std::string_view body, const AdapterOptions&) const override {
    return {.json = std::string(body)};
  }
};

TEST(ConfigAdaptersTest, RegisterAndGet) {
  auto echo = std::make_shared<EchoAdapter>();
  RegisterAdapter("echo-test", echo);
  EXPECT_EQ(GetAdapter("echo-test"), echo.get());
  // Names match exactly: neither other case nor a prefix finds the adapter.
  EXPECT_EQ(GetAdapter("Echo-test"), nullptr);
  EXPECT_EQ(GetAdapter("echo"), nullptr);
  EXPECT_EQ(GetAdapter("echo-test")->Adapt("{}", {}).json, "{}");
}

TEST(ConfigAdaptersTest, AdaptersStandInTheModuleRegistry) {
  RegisterAdapter("module-test", std::make_shared<EchoAdapter>());
  Result<ModuleInfo> info = GetModule("ferni.adapters.module-test");
  ASSERT_TRUE(info) << info.error().message();
  std::shared_ptr<Module> m = info->New();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetModuleID(m.get()), "ferni.adapters.module-test");
}

TEST(ConfigAdaptersDeathTest, BadRegistrationsStopTheProcess) {
  RegisterAdapter("taken", std::make_shared<EchoAdapter>());
  // Each death check runs in a child process, so the panic does not end the test run; "taken" is
  // registered beforehand so that the child has it too.
  EXPECT_DEATH(RegisterAdapter("taken", std::make_shared<EchoAdapter>()), "taken: already registered");
  EXPECT_DEATH(RegisterAdapter("", std::make_shared<EchoAdapter>()), "config adapter name missing");
  EXPECT_DEATH(RegisterAdapter("none", nullptr), "none: missing adapter");
}

TEST(WarningTest, TextAndJSON) {
  Warning w{.file = "sites", .line = 3, .message = "m"};
  EXPECT_EQ(w.String(), "sites:3: m");
  auto json = lib::json::Marshal(w);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"file":"sites","line":3,"message":"m"})");
  // The directive appears in parentheses after the line number, and only when it is set.
  w.directive = "tls";
  EXPECT_EQ(w.String(), "sites:3 (tls): m");
  // Empty and zero members are left out, which leaves a bare object.
  EXPECT_EQ(*lib::json::Marshal(Warning{}), "{}");
}

}  // namespace
}  // namespace ferni::ferniconfig
