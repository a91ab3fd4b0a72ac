/*
 * Decides whether a request fits one configured protocol word, using its TLS state, HTTP version
 * or content type. The word is kept as a plain string and compared anew for each request. JSON and
 * directives store it as written, while the expression function lowers it first. A word outside
 * the list is not an error; it just matches nothing.
 */
#include "modules/fernihttp/matchers/protocol.h"

#include "lib/base/strings.h"
#include "lib/http/request.h"
#include "lib/json/record.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchProtocol);

lib::Error MatchProtocol::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, protocol); }

void MatchProtocol::MarshalJSON(std::string& out) const {
  lib::Result<std::string> text = lib::json::Marshal(protocol);
  // If marshalling fails, an empty JSON string is written so that the surrounding output stays
  // well-formed.
  out += text.ok() ? *text : std::string("\"\"");
}

ModuleInfo MatchProtocol::FerniModule() const { return MakeModuleInfo<MatchProtocol>("http.matchers.protocol"); }

lib::Result<bool> MatchProtocol::MatchWithError(lib::http::Request& r) {
  const std::string_view p = protocol;
  // A prefix test, so that "application/grpc+proto" counts as well.
  if (p == "grpc") return r.header.Get("Content-Type").starts_with("application/grpc");
  if (p == "http") return r.tls == nullptr;
  if (p == "https") return r.tls != nullptr;
  if (p == "http/1.0") return r.proto_major == 1 && r.proto_minor == 0;
  if (p == "http/1.0+") return r.ProtoAtLeast(1, 0);
  if (p == "http/1.1") return r.proto_major == 1 && r.proto_minor == 1;
  // Major and minor are compared as a pair: HTTP/2.0 satisfies "http/1.1+" although its minor
  // number is lower.
  if (p == "http/1.1+") return r.ProtoAtLeast(1, 1);
  if (p == "http/2") return r.proto_major == 2;
  if (p == "http/2+") return r.ProtoAtLeast(2, 0);
  if (p == "http/3") return r.proto_major == 3;
  if (p == "http/3+") return r.ProtoAtLeast(3, 0);
  return false;
}

// The result is dereferenced unchecked because MatchWithError has no error return. Adding one
// there means adding a check here.
bool MatchProtocol::Match(lib::http::Request& r) { return *MatchWithError(r); }

lib::Result<lib::cel::Library> MatchProtocol::CELLibrary(Context&) {
  return CELMatcherImpl("protocol", "protocol_request_string", {lib::cel::Type::String()},
                        MakeCELMatcherFactory<MatchProtocol>(
                            [](MatchProtocol& m, const lib::cel::Value& data) -> lib::Error {
                              if (!data.isString()) return lib::Error("protocol argument was not a string");
                              // Matching is exact and knows only lower-case words, so
                              // protocol('HTTPS') works only because of this step.
                              m.protocol = lib::ToLowerASCII(data.str());
                              return {};
                            },
                            std::nullopt));
}

lib::Error MatchProtocol::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    // A token after the value starts another occurrence, which then lacks
    // its value: a second argument and a block both fail here.
    std::string value;
    if (!d.Args(&value)) return d.Err("expected exactly one protocol");
    protocol = std::move(value);
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
