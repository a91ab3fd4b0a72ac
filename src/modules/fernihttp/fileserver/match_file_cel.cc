// The file matcher inside expressions: a `file` macro taking any number of
// arguments rewrites the call into file(req, {map}), and the map builds a
// MatchFile (once while planning when it is constant).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "modules/fernihttp/fileserver/match_file.h"

namespace ferni::fernihttp::fileserver {
namespace {

using lib::cel::Expr;
using lib::cel::ExprPtr;
using lib::cel::MacroHelper;
using lib::cel::Type;

constexpr std::string_view kFunction = "file";
constexpr std::string_view kOverload = "file_request_map";

// Lets a placeholder stand wherever a literal path may, so file({http.request.uri.path}) and
// file('/index.php') take the same way through the macro.
bool isStringOrPlaceholder(const Expr& e) {
  return matchers::isCELStringLiteral(e) || matchers::isCELFerniPlaceholderCall(e);
}

// The accepted argument forms all end in this two-argument call, so a single overload taking a
// request and a map serves them.
ExprPtr fileCall(MacroHelper& h, ExprPtr data) {
  std::vector<ExprPtr> args;
  args.push_back(h.newIdent("req"));
  args.push_back(std::move(data));
  return h.newCall(std::string(kFunction), std::move(args));
}

// {"try_files": [files...]}
ExprPtr tryFilesMap(MacroHelper& h, std::vector<ExprPtr> files) {
  std::vector<std::pair<ExprPtr, ExprPtr>> entries;
  entries.emplace_back(h.newConst(lib::cel::Value::String("try_files")), h.newList(std::move(files)));
  return h.newMap(std::move(entries));
}

// Runs while the expression is compiled, so a refused argument is reported at its own position
// instead of failing at a request. file('/a', '/b') becomes file(req, {"try_files": ['/a',
// '/b']}). file() becomes file(req, {}), which leaves try_files absent, so the matcher's default
// list applies.
ExprPtr expandFile(MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) {
  if (args.empty()) return fileCall(h, h.newMap({}));
  // A lone argument may also be a map, so it is judged here before the loop below, which takes
  // strings only.
  if (args.size() == 1) {
    if (isStringOrPlaceholder(*args[0])) return fileCall(h, tryFilesMap(h, std::move(args)));
    if (isCELTryFilesLiteral(*args[0])) return fileCall(h, std::move(args[0]));
    return h.error(args[0]->pos, "matcher requires either a map or string literal argument");
  }
  for (const ExprPtr& a : args)
    if (!isStringOrPlaceholder(*a)) return h.error(a->pos, "matcher only supports repeated string literal arguments");
  return fileCall(h, tryFilesMap(h, std::move(args)));
}

// A key the map lacks leaves its field as constructed. For try_files that matters: absent means
// the default list, while a list given empty matches nothing.
lib::Error fillFromMap(MatchFile& m, const lib::cel::Value& data) {
  lib::Result<std::map<std::string, std::vector<std::string>>> fields = matchers::CELValueToMapStrList(data);
  if (!fields.ok()) return fields.error();
  for (auto& [key, values] : *fields) {
    if (key == "root") {
      // Each value arrives as a list, a single string included, so the front one is taken; an
      // empty list leaves the field unset.
      if (!values.empty()) m.root = values.front();
    } else if (key == "fs") {
      if (!values.empty()) m.fs = values.front();
    } else if (key == "try_policy") {
      if (!values.empty()) m.try_policy = values.front();
    } else if (key == "try_files") {
      m.try_files = std::move(values);
    } else if (key == "split_path") {
      m.split_path = std::move(values);
    }
  }
  return {};
}

}  // namespace

// Judges shape only, before anything is evaluated: '/srv' + '/dir' passes as a root, and a policy
// name is not compared with the known ones. An empty map passes too.
bool isCELTryFilesLiteral(const Expr& e) {
  if (e.kind != lib::cel::ExprKind::kMap) return false;
  for (const lib::cel::Entry& entry : e.entries) {
    if (!entry.key || !entry.value || !matchers::isCELStringLiteral(*entry.key)) return false;
    const std::string_view key = entry.key->constant.str();
    if (key == "try_files" || key == "split_path") {
      if (!matchers::isCELStringListLiteral(*entry.value)) return false;
    } else if (key == "try_policy" || key == "root") {
      if (!matchers::isCELStringExpr(*entry.value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

lib::Result<lib::cel::Library> MatchFile::CELLibrary(Context& ctx) {
  // Provisioned but not validated: an unknown policy never matches.
  matchers::CELMatcherFactoryKind factory = matchers::MakeCELMatcherFactory<MatchFile>(fillFromMap, ctx);
  // The map's values are dynamic because lists and single strings stand side by side under
  // different keys.
  const std::vector<Type> params = {matchers::CELRequestType(), Type::Map(Type::String(), Type::Dyn())};

  lib::cel::FunctionDecl file;
  file.name = std::string(kFunction);
  file.overloads.push_back(lib::cel::OverloadDecl::Global(std::string(kOverload), params, Type::Bool()));
  file.binding = matchers::CELMatcherRuntimeFunction(std::string(kOverload), factory);
  lib::cel::FunctionDecl byOverload;
  byOverload.name = std::string(kOverload);
  byOverload.overloads.push_back(lib::cel::OverloadDecl::Global(std::string(kOverload), params, Type::Bool()));
  // Has to be read before file is moved into the options below.
  byOverload.binding = file.binding;

  lib::cel::Library lib;
  lib.env_options.push_back(lib::cel::GlobalMacro(lib::cel::Macro::GlobalVarArg(std::string(kFunction), expandFile)));
  lib.env_options.push_back(lib::cel::Function(std::move(file)));
  lib.env_options.push_back(lib::cel::Function(std::move(byOverload)));
  // The factory is moved from here, so the runtime binding above must be built first.
  lib.program_options.push_back(
      lib::cel::CustomDecorator(matchers::CELMatcherDecorator(std::string(kOverload), std::move(factory))));
  return lib;
}

}  // namespace ferni::fernihttp::fileserver
