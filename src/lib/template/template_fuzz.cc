// libFuzzer target: parsing and executing arbitrary template text must end
// in output or an error, never a crash, a hang or unbounded memory. The data
// has every kind of value and a host object; the functions include ones that
// fail, call back into the set and parse into it while it runs.
//
// Built a second time with FERNI_FUZZ_TEXT_FUNCTIONS, the general-purpose
// function library is installed too (ferni_lib_template_funcs_fuzz).
//
// Seeds: src/lib/template/fuzz_corpus/ (one template per file).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/template/template.h"
#ifdef FERNI_FUZZ_TEXT_FUNCTIONS
#include "lib/template_funcs/template_funcs.h"
#endif

namespace {

using namespace ferni::lib;
using namespace ferni::lib::tmpl;

class Obj final : public Object {
 public:
  std::string_view TypeName() const override { return "Obj"; }
  std::optional<Result<Value>> Member(std::string_view name, Args args) const override {
    if (name == "Name") return Result<Value>(Value("obj"));
    if (name == "Self") return Result<Value>(Value(std::shared_ptr<const Object>(std::make_shared<Obj>())));
    if (name == "Echo") return Result<Value>(args.empty() ? Value() : args[0]);
    if (name == "Fail") return Result<Value>(Error("failed"));
    if (name == "Map") return Result<Value>(Value(Map{{"k", Value(List{Value(1), Value("x")})}}));
    return std::nullopt;
  }
};

Value data() {
  Map m;
  m["S"] = Value("héllo <b>&</b>");
  m["I"] = Value(-42);
  m["U"] = Value(uint64_t{7});
  m["F"] = Value(2.5);
  m["B"] = Value(true);
  m["N"] = Value();
  m["L"] = Value(List{Value(1), Value("two"), Value(3.0), Value(), Value(List{Value("in")})});
  m["M"] = Value(Map{{"a", Value(1)}, {"b", Value(Map{{"c", Value("d")}})}});
  m["T"] = Value(ferni::lib::Time::FromUnix(1700000000));
  m["O"] = Value(std::shared_ptr<const Object>(std::make_shared<Obj>()));
  m["Fn"] = Value(Function([](Args a) -> Result<Value> { return Value(static_cast<int64_t>(a.size())); }));
  return Value(std::move(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  static const Value kData = data();
  Limits limits;
  limits.max_output_bytes = 1 << 16;
  limits.max_nesting = 20;
  limits.max_steps = 20000;
  limits.max_template_bytes = 1 << 16;
  for (bool custom_delims : {false, true}) {
    Template t("fuzz", limits);
    if (custom_delims) t.Delims("[[", "]]");
#ifdef FERNI_FUZZ_TEXT_FUNCTIONS
    t.Funcs(std::shared_ptr<const FuncMap>(std::shared_ptr<const FuncMap>(), &TextFunctions()));
#endif
    FuncMap funcs;
    funcs["fail"] = [](Args) -> Result<Value> { return Error("fail"); };
    funcs["self"] = [&t](Args a) -> Result<Value> {
      std::string out;
      if (Error e = t.ExecuteTemplate(out, a.empty() || a[0].kind() != Value::Kind::kString ? "fuzz" : a[0].string(),
                                      a.size() > 1 ? a[1] : Value()))
        return e;
      return Value(std::move(out));
    };
    funcs["import"] = [&t](Args a) -> Result<Value> {
      if (a.empty() || a[0].kind() != Value::Kind::kString) return Error("import wants text");
      if (Error e = t.Parse(a[0].string())) return e;
      return Value("");
    };
    t.Funcs(funcs);
    if (t.Parse(text)) continue;
    std::string out;
    (void)t.Execute(out, kData);
    (void)t.Has("x");
  }
  return 0;
}
