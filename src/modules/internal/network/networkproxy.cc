#include "modules/internal/network/networkproxy.h"

#include "ferni/replacer.h"

namespace ferni::network {

namespace log = lib::log;

ModuleInfo ProxyFromURL::FerniModule() const { return MakeModuleInfo<ProxyFromURL>("ferni.network_proxy.url"); }

Error ProxyFromURL::Provision(Context& ctx) {
  logger_ = ctx.Logger();
  return {};
}

namespace {
bool hasPlaceholders(const std::string& s) {
  return s.find('{') != std::string::npos && s.find('}') != std::string::npos;
}
}  // namespace

// A URL with placeholders is checked per request, once they are replaced:
// checked as written, a placeholder in the host would never pass.
Error ProxyFromURL::Validate() { return hasPlaceholders(url) ? Error() : lib::http::ParseURL(url).error(); }

ProxyFunc ProxyFromURL::GetProxyFunc() {
  if (!hasPlaceholders(url)) {
    return [url = url](const lib::http::Request&) { return lib::http::ParseURL(url); };
  }
  return [url = url, logger = logger_](const lib::http::Request& req) -> lib::Result<lib::http::URL> {
    const std::shared_ptr<Replacer>* repl = req.Context().Value(kReplacerCtxKey);
    if (!repl || !*repl) {
      logger.Error("failed to obtain replacer from request");
      return Error("failed to obtain replacer from request");
    }
    std::string replaced = (*repl)->ReplaceAll(url, "");
    if (replaced.empty()) {
      logger.Error("network_proxy URL was empty after applying placeholders", log::String("initial_value", lib::http::RedactURL(url)),
                   log::String("final_value", replaced), log::String("hint", "check for invalid placeholders"));
      return Error("empty value for network_proxy URL");
    }
    lib::Result<lib::http::URL> parsed = lib::http::ParseURL(replaced);
    if (!parsed) {
      logger.Warn("failed to derive transport proxy from network_proxy URL");
      return parsed.error();
    }
    if (parsed->Hostname().empty()) return Error("supplied network_proxy URL is missing a host value");
    logger.Debug("setting transport proxy url", log::String("url", lib::http::RedactURL(replaced)));
    return parsed;
  };
}

Error ProxyFromURL::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  // Without a URL the cursor stays on the module's name, which then serves
  // as the URL and is caught by Validate only if it does not parse.
  d.Next();
  d.Next();
  url = d.Val();
  return {};
}

ModuleInfo ProxyFromNone::FerniModule() const { return MakeModuleInfo<ProxyFromNone>("ferni.network_proxy.none"); }

FERNI_REGISTER_MODULE(ProxyFromURL);
FERNI_REGISTER_MODULE(ProxyFromNone);

}  // namespace ferni::network
