/*
 * Runs UnmarshalModule against two modules registered here, one that can read Voviridod and one
 * that cannot, and checks the result, the cursor and the errors.
 */
#include "ferniconfig/voviridod/unmarshal.h"

#include <gtest/gtest.h>

#include "ferniconfig/voviridod/lexer.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// Reads "greeting <word>" into its field.
class Greeter final : public Module, public Unmarshaler {
 public:
  std::string word;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<Greeter>("vovtest.greeter"); }
  lib::Error UnmarshalVoviridod(Dispenser& d) override {
    // The segment starts with the directive's name, so the first Next lands on "greeting" or
    // whatever word stands there, and NextArg moves on to the value.
    d.Next();
    if (!d.NextArg()) return d.ArgErr();
    word = d.Val();
    return {};
  }
};
FERNI_JSON_FIELDS(Greeter, (word, "word", omitempty));
FERNI_REGISTER_MODULE(Greeter);

// Has no Unmarshaler base, so the cast in UnmarshalModule yields null.
class Mute final : public Module {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<Mute>("vovtest.mute"); }
};
FERNI_JSON_FIELDS(Mute);
FERNI_REGISTER_MODULE(Mute);

Dispenser dispenserOver(std::string_view text) {
  lib::Result<std::vector<Token>> tokens = Tokenize(text, "Voviridod");
  EXPECT_TRUE(tokens) << tokens.error().message();
  return NewDispenser(*tokens);
}

TEST(UnmarshalModule, HandsTheNextSegmentToTheModule) {
  Dispenser d = dispenserOver("greeter hello\nnext\n");
  // The cursor must stand on the directive before the segment is handed over.
  d.Next();
  lib::Result<std::shared_ptr<Module>> m = UnmarshalModule(d, "vovtest.greeter");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(dynamic_cast<Greeter*>(m->get())->word, "hello");
  // the caller's cursor moved past the segment
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "next");
}

TEST(UnmarshalModule, UnknownOrUnreadableModules) {
  Dispenser d = dispenserOver("greeter hello\n");
  d.Next();
  lib::Result<std::shared_ptr<Module>> unknown = UnmarshalModule(d, "vovtest.nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "getting module named 'vovtest.nope': module not registered: vovtest.nope, at Voviridod:1");
  // The same dispenser serves again, because the failed lookup took no tokens.
  lib::Result<std::shared_ptr<Module>> mute = UnmarshalModule(d, "vovtest.mute");
  ASSERT_FALSE(mute);
  // Just the beginning is compared, as the spelling of the type name after it depends on the
  // compiler.
  EXPECT_NE(mute.error().message().find("module vovtest.mute is not a Voviridod unmarshaler; is "), std::string::npos);
}

}  // namespace
}  // namespace ferni::ferniconfig::voviridod
