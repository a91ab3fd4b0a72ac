#include "modules/fernitls/match_sni.h"

#include "ferni/replacer.h"
#include "lib/json/record.h"
#include "modules/fernitls/server_name.h"

namespace ferni::fernitls {

FERNI_REGISTER_MODULE(MatchServerName);

ModuleInfo MatchServerName::FerniModule() const { return MakeModuleInfo<MatchServerName>("tls.handshake_match.sni"); }

Error MatchServerName::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, names); }

void MatchServerName::MarshalJSON(std::string& out) const {
  if (lib::Result<std::string> text = lib::json::Marshal(names)) out += *text;
}

Error MatchServerName::Provision(Context&) {
  prepared_.clear();
  prepared_.reserve(names.size());
  for (const std::string& name : names) {
    if (name.find('{') != std::string::npos) {
      prepared_.emplace_back();
    } else {
      prepared_.emplace_back(asciiServerNameForMatch(name));
    }
  }
  return {};
}

bool MatchServerName::Match(const lib::tls::ClientHelloInfo& hello) const {
  const std::string requested = asciiServerNameForMatch(hello.server_name);
  std::shared_ptr<Replacer> repl;
  std::string scratch;
  for (size_t i = 0; i < names.size(); i++) {
    if (i < prepared_.size() && prepared_[i]) {
      if (matchWildcard(requested, *prepared_[i])) return true;
      continue;
    }
    if (!repl) {
      const std::shared_ptr<Replacer>* carried = hello.ctx.Value(kReplacerCtxKey);
      repl = carried && *carried ? *carried : NewReplacer();
    }
    if (matchWildcard(requested, asciiServerNameForMatch(repl->ReplaceAll(names[i], "", scratch)))) return true;
  }
  return false;
}

}  // namespace ferni::fernitls
