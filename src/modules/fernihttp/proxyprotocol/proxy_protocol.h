// "ferni.listeners.proxy_protocol": accepts connections that a load balancer
// opens with a PROXY header, deciding per peer address whether the header
// is used, ignored, refused, required or not looked for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/listener_wrapper.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/net/ip_prefix.h"
#include "lib/proxyproto/conn.h"
#include "lib/time/duration.h"

namespace ferni::fernihttp::proxyprotocol {

// Numbered as configurations know it; the connection layer numbers its own
// policies differently, so values cross over by name only.
enum class Policy : int { kIgnore = 0, kUse = 1, kReject = 2, kRequire = 3, kSkip = 4 };

// "IGNORE", "USE", "REJECT", "REQUIRE" or "SKIP".
std::string MarshalText(Policy p);
Error UnmarshalText(std::string_view text, Policy& p);
// The policy named by text in any letter case.
Result<Policy> parsePolicy(std::string_view text);
const Error& ErrInvalidPolicy();  // "invalid policy"

// JSON form: the name.
Error UnmarshalJSON(std::string_view raw, Policy& p);
void MarshalJSON(std::string& out, const Policy& p);
inline bool IsEmptyJSON(const Policy& p) { return p == Policy::kIgnore; }

class ListenerWrapper final : public Module,
                              public Provisioner,
                              public ferni::ListenerWrapper,
                              public ferniconfig::voviridod::Unmarshaler {
 public:
  // How long the header may take: 0 gives 10 seconds, negative no limit.
  lib::Duration timeout;
  std::vector<std::string> allow;  // CIDR prefixes whose headers are used
  std::vector<std::string> deny;   // CIDR prefixes whose headers are refused
  Policy fallback_policy = Policy::kIgnore;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  std::shared_ptr<lib::net::Listener> WrapListener(std::shared_ptr<lib::net::Listener> l) override;
  //   proxy_protocol {
  //       timeout <duration>
  //       allow <cidrs...>
  //       deny <cidrs...>
  //       fallback_policy <policy>
  //   }
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The decision for one connection (made by Provision).
  Result<Policy> Decide(const lib::proxyproto::ConnAddrs& addrs) const;

 private:
  std::function<Result<Policy>(const lib::proxyproto::ConnAddrs&)> decide_;
};
FERNI_JSON_FIELDS(ListenerWrapper, (timeout, "timeout", omitempty), (allow, "allow", omitempty),
                  (deny, "deny", omitempty), (fallback_policy, "fallback_policy", omitempty));

}  // namespace ferni::fernihttp::proxyprotocol
