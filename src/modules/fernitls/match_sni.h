// The "sni" handshake matcher: the requested server name against a list of
// names, each possibly with "*" labels and placeholders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "modules/fernitls/handshake.h"

namespace ferni::fernitls {

class MatchServerName final : public Module, public Provisioner, public ConnectionMatcher {
 public:
  std::vector<std::string> names;

  ModuleInfo FerniModule() const override;
  // Prepares the names without placeholders, which never change.
  Error Provision(Context& ctx) override;
  bool Match(const lib::tls::ClientHelloInfo& hello) const override;

  // The module's JSON is the list of names.
  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;

 private:
  // Per name: its normalised form, or nothing when it has placeholders.
  std::vector<std::optional<std::string>> prepared_;
};

}  // namespace ferni::fernitls
