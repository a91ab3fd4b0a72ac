// Request matchers as functions inside expressions: a matcher module offers
// an expression library (CELLibraryProducer) made of a macro that rewrites
// the user's call (host('a', 'b') -> host_match_request_list(req, ['a',
// 'b'])), the declared function, its run-time binding that builds the
// matcher from the data at each call, and a plan-time decorator that builds
// it once when the data is constant.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ferni/context.h"
#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/cel/cel.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::lib::http {
class Request;
}

namespace ferni::fernihttp::matchers {

// Object type names of the request and of certificate names.
inline constexpr std::string_view kCELRequestTypeName = "http.Request";
inline constexpr std::string_view kCELNameTypeName = "x509.Name";
lib::cel::Type CELRequestType();

// The named matcher that an expression belongs to, carried in the Context
// given to the producers: capture names of regular expressions default to it.
inline constexpr lib::async::Key<std::string> kMatcherNameCtxKey{"matcher_name"};
std::string MatcherNameOf(const Context& ctx);

// Implemented by a matcher module that is callable inside expressions.
// ctx is the expression's provisioning Context with its matcher name.
class CELLibraryProducer {
 public:
  virtual ~CELLibraryProducer() = default;
  virtual lib::Result<lib::cel::Library> CELLibrary(Context& ctx) = 0;
};

// The expression value of the request being matched; also what `req`
// resolves to. Compares by identity; converts to nothing.
class CELHTTPRequest final : public lib::cel::ObjectValue {
 public:
  explicit CELHTTPRequest(lib::http::Request* r) : r_(r) {}
  lib::http::Request& request() const { return *r_; }
  std::string_view typeName() const override { return kCELRequestTypeName; }
  lib::cel::Value equal(const lib::cel::Value& other) const override;
  lib::cel::Value convertToType(std::string_view type_name) const override;
  std::string debugString() const override { return "http.Request"; }

 private:
  lib::http::Request* r_;
};

// A certificate's distinguished name: equal to a string holding its text
// form, convertible to that string.
class CELPkixName final : public lib::cel::ObjectValue {
 public:
  explicit CELPkixName(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string_view typeName() const override { return kCELNameTypeName; }
  lib::cel::Value equal(const lib::cel::Value& other) const override;
  lib::cel::Value convertToType(std::string_view type_name) const override;
  std::string debugString() const override { return text_; }

 private:
  std::string text_;
};

// "%v is not comparable type", or other itself when it is an error or unknown.
lib::cel::Value NotComparable(const lib::cel::Value& other);

// What a matcher module hands over to build its matcher from the data of a
// call (a string, a list of strings or a map, as the function declares).
// A factory may be called from many threads at once.
using CELMatcherFactory =
    std::function<lib::Result<std::shared_ptr<RequestMatcher>>(const lib::cel::Value& data)>;
using CELMatcherWithErrorFactory =
    std::function<lib::Result<std::shared_ptr<RequestMatcherWithError>>(const lib::cel::Value& data)>;
using CELMatcherFactoryKind = std::variant<CELMatcherFactory, CELMatcherWithErrorFactory>;

// The library of one function: data_types is one of [list(string)],
// [string], [map(string, dyn)], [string, string] or [string, string,
// string]; otherwise "unsupported matcher data type: ...".
lib::Result<lib::cel::Library> CELMatcherImpl(std::string_view macro_name, std::string_view function_name,
                                              const std::vector<lib::cel::Type>& data_types,
                                              CELMatcherFactoryKind factory);
// Replaces a call of function_name whose data is constant by one that holds
// the matcher built now.
lib::cel::Decorator CELMatcherDecorator(std::string function_name, CELMatcherFactoryKind factory);
// The binding of function_name: builds the matcher from the data and runs it.
lib::cel::FunctionImpl CELMatcherRuntimeFunction(std::string function_name, CELMatcherFactoryKind factory);

// Macro expanders rewriting a call into function_name(req, data).
lib::cel::MacroExpander celMatcherStringListMacroExpander(std::string function_name);
lib::cel::MacroExpander celMatcherStringMacroExpander(std::string function_name);
lib::cel::MacroExpander celMatcherJSONMacroExpander(std::string function_name);

// Shapes of macro arguments, read on the parsed tree.
bool isCELStringLiteral(const lib::cel::Expr& e);
bool isCELFerniPlaceholderCall(const lib::cel::Expr& e);
bool isCELConcatCall(const lib::cel::Expr& e);
bool isCELStringExpr(const lib::cel::Expr& e);
bool isCELStringListLiteral(const lib::cel::Expr& e);

// The data of a map function as field name to values (a string counts as a
// one-value list).
lib::Result<std::map<std::string, std::vector<std::string>>> CELValueToMapStrList(const lib::cel::Value& data);
// The data of a list function (also the two- and three-string forms).
lib::Result<std::vector<std::string>> CELValueToStrList(const lib::cel::Value& data);

// Both libraries in one: environment and program options concatenated.
lib::cel::Library JoinCELLibraries(lib::cel::Library a, lib::cel::Library b);

// A factory that makes a new M, lets fill set it from the data and, when
// ctx is given and M provisions, provisions it with ctx: what most matchers
// hand over.
template <class M, class Fill>
CELMatcherWithErrorFactory MakeCELMatcherFactory(Fill fill, std::optional<Context> ctx) {
  return [fill = std::move(fill), ctx = std::move(ctx)](
             const lib::cel::Value& data) -> lib::Result<std::shared_ptr<RequestMatcherWithError>> {
    auto m = std::make_shared<M>();
    if (lib::Error err = fill(*m, data)) return err;
    if constexpr (std::is_base_of_v<Provisioner, M>) {
      if (ctx) {
        // A copy per build: factories run on many threads at once.
        Context c = *ctx;
        if (lib::Error err = m->Provision(c)) return err;
      }
    }
    return std::shared_ptr<RequestMatcherWithError>(std::move(m));
  };
}

}  // namespace ferni::fernihttp::matchers
