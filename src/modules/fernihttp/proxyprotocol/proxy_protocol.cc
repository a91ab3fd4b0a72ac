/*
 * Decides for each connection how its PROXY header is treated, from allowed and denied address
 * prefixes and a fallback policy. The settings are filled in first, from configuration text or
 * JSON; Provision then parses the prefixes and builds decide_, and WrapListener copies that
 * function into the listener it returns. Provision must therefore run before WrapListener, or the
 * listener's decisions all end in an error. The function holds its own copies of the settings, so
 * changing the fields afterwards has no effect on it.
 */
#include "modules/fernihttp/proxyprotocol/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "ferni/register.h"
#include "lib/json/codec.h"
#include "lib/json/encode.h"
#include "lib/net/host_port.h"

namespace ferni::fernihttp::proxyprotocol {

namespace pp = lib::proxyproto;

namespace {

// The position is the Policy value: MarshalText indexes by it and parsePolicy casts the index
// back, so "REQUIRE" at 3 must stay equal to kRequire. Change the order here and in the enum
// together.
constexpr std::array<std::string_view, 5> kNames = {"IGNORE", "USE", "REJECT", "REQUIRE", "SKIP"};
constexpr auto kDefaultTimeout = std::chrono::seconds(10);

// One bad entry fails the whole list; no partial result is returned.
Result<std::vector<lib::net::IPPrefix>> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<lib::net::IPPrefix> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    // A bare address is no prefix here, though the parser takes it as one.
    if (t.find('/') == std::string::npos) return lib::Errorf("netip.ParsePrefix(%q): no '/'", t);
    Result<lib::net::IPPrefix> p = lib::net::IPPrefix::Parse(t);
    if (!p) return p.error();
    out.push_back(*p);
  }
  return out;
}

bool anyContains(const std::vector<lib::net::IPPrefix>& prefixes, const lib::net::IPAddr& ip) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const lib::net::IPPrefix& p) { return p.Contains(ip); });
}

}  // namespace

const Error& ErrInvalidPolicy() {
  static const Error err = Error::Lasting("invalid policy");
  return err;
}

std::string MarshalText(Policy p) {
  // A negative value turns into a huge index, so one comparison catches both ends. A value without
  // a name is written as its number, 7 as "7", which parsePolicy does not read back.
  const auto i = static_cast<std::size_t>(p);
  return i < kNames.size() ? std::string(kNames[i]) : std::to_string(static_cast<int>(p));
}

Result<Policy> parsePolicy(std::string_view text) {
  std::string upper(text);
  // The inner cast matters: toupper is undefined for a negative char, which bytes above 127 can
  // be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == upper) return static_cast<Policy>(i);
  return lib::Errorf("%s is %w", text, ErrInvalidPolicy());
}

Error UnmarshalText(std::string_view text, Policy& p) {
  Result<Policy> v = parsePolicy(text);
  if (!v) return v.error();
  // Reached only on success, so p keeps its old value when the text is refused.
  p = *v;
  return {};
}

Error UnmarshalJSON(std::string_view raw, Policy& p) {
  // null leaves p as it was, so a default set beforehand survives.
  if (raw == "null") return {};
  std::string text;
  if (Error err = lib::json::StrictUnmarshalJSON(raw, text)) return err;
  return UnmarshalText(text, p);
}

void MarshalJSON(std::string& out, const Policy& p) { lib::json::AppendString(out, MarshalText(p)); }

FERNI_REGISTER_MODULE(ListenerWrapper);

ModuleInfo ListenerWrapper::FerniModule() const {
  return MakeModuleInfo<ListenerWrapper>("ferni.listeners.proxy_protocol");
}

Error ListenerWrapper::Provision(Context&) {
  Result<std::vector<lib::net::IPPrefix>> a = parsePrefixes(allow);
  if (!a) return a.error();
  Result<std::vector<lib::net::IPPrefix>> d = parsePrefixes(deny);
  if (!d) return d.error();
  // Assigned only once both lists have parsed; a failed call leaves decide_ untouched.
  decide_ = [allow = std::move(*a), deny = std::move(*d), fallback = fallback_policy](
                const pp::ConnAddrs& addrs) -> Result<Policy> {
    // These peers have no IP address to compare, so they are settled before the host and port are
    // split, and neither list nor the fallback applies.
    if (addrs.network.starts_with("unix") || addrs.network.starts_with("fd")) return Policy::kUse;
    Result<lib::net::HostPort> hp = lib::net::SplitHostPort(addrs.remote);
    if (!hp) return hp.error();
    std::string_view host = hp->host;
    host = host.substr(0, host.find('%'));  // the zone plays no part
    std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(host);
    if (!ip) return lib::Errorf("ParseAddr(%q): unable to parse IP", hp->host);
    // A mapped IPv4 peer (a dual-stack socket) is checked as the IPv4
    // address it is, as well as written.
    const lib::net::IPAddr plain = ip->Unmap();
    // Deny is asked first and wins where the lists overlap: with a /8 allowed and a /16 inside it
    // denied, a peer in the /16 is rejected and the rest of the /8 is used.
    if (anyContains(deny, *ip) || anyContains(deny, plain)) return Policy::kReject;
    if (anyContains(allow, *ip) || anyContains(allow, plain)) return Policy::kUse;
    return fallback;
  };
  return {};
}

Result<Policy> ListenerWrapper::Decide(const pp::ConnAddrs& addrs) const {
  if (!decide_) return Error("proxy_protocol: not provisioned");
  return decide_(addrs);
}

std::shared_ptr<lib::net::Listener> ListenerWrapper::WrapListener(std::shared_ptr<lib::net::Listener> l) {
  std::chrono::nanoseconds t = kDefaultTimeout;
  // Zero changes meaning here: in the setting it asks for the default, in t it stands for no
  // limit, so a negative setting has to become 0.
  if (timeout.Nanoseconds() < 0) t = std::chrono::nanoseconds(0);  // no limit
  else if (timeout.Nanoseconds() > 0) t = std::chrono::nanoseconds(timeout.Nanoseconds());
  // The listener keeps its own copy of the decision function.
  auto decide = [decide = decide_](const pp::ConnAddrs& addrs) -> Result<pp::Policy> {
    // Calling an empty std::function would throw; this turns it into an error for the connection.
    if (!decide) return Error("proxy_protocol: not provisioned");
    Result<Policy> p = decide(addrs);
    if (!p) return p.error();
    std::optional<pp::Policy> mapped = pp::PolicyByName(MarshalText(*p));
    // Also catches a number outside the enum, whose text is no policy name.
    if (!mapped) return lib::Errorf("proxy_protocol: %s has no connection policy", MarshalText(*p));
    return *mapped;
  };
  return std::make_shared<pp::Listener>(std::move(l), std::move(decide), t);
}

// Stores prefixes as plain text; a malformed one is reported only by Provision.
Error ListenerWrapper::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the wrapper's name
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "timeout") {
      if (!d.NextArg()) return d.ArgErr();
      Result<lib::Duration> dur = d.DurationArg(d.Val(), "parsing proxy_protocol timeout duration: %v");
      if (!dur) return dur.error();
      timeout = *dur;
    } else if (sub == "allow" || sub == "deny") {
      std::vector<std::string> args = d.RemainingArgs();
      auto& list = sub == "allow" ? allow : deny;
      // Appends, so repeated allow or deny lines add up, while a repeated timeout or
      // fallback_policy replaces the earlier one.
      list.insert(list.end(), args.begin(), args.end());
    } else if (sub == "fallback_policy") {
      if (!d.NextArg()) return d.ArgErr();
      Result<Policy> p = parsePolicy(d.Val());
      if (!p) return d.WrapErr(p.error());
      fallback_policy = *p;
    } else {
      return d.ArgErr();
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::proxyprotocol
