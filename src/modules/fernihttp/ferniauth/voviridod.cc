// The basic_auth directive:
//
//   basic_auth [<matcher>] [<hash_algorithm> [<realm>]] {
//       <username> <hashed_password>
//   }
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/log.h"
#include "modules/fernihttp/ferniauth/ferniauth.h"

namespace ferni::fernihttp::ferniauth {
namespace {

using ferniconfig::httpfernifile::Helper;

// Builds an Authentication handler whose one provider, "http_basic", is the JSON of the
// HTTPBasicAuth filled in here. Both spellings of the directive come through this function.
Result<std::shared_ptr<MiddlewareHandler>> parseVoviridod(Helper& h) {
  h.Next();  // the directive's name
  if (h.Val() == "basicauth")
    ferniconfig::voviridod::logWarning("config.adapter.voviridod",
                                       "the 'basicauth' directive is deprecated, please use 'basic_auth' instead!");

  HTTPBasicAuth ba;
  ba.hash_cache.emplace();
  std::vector<std::string> args = h.RemainingArgs();
  std::string algorithm = "bcrypt";
  // The hash algorithm comes first, so a realm cannot be given without one: "argon2id Staff" sets
  // both, while "Staff" alone is read as an algorithm and refused below.
  switch (args.size()) {
    case 0:
      break;
    case 2:
      ba.realm = args[1];
      [[fallthrough]];
    case 1:
      algorithm = args[0];
      break;
    default:
      return h.ArgErr();
  }
  if (algorithm != "bcrypt" && algorithm != "argon2id")
    return h.Errf("unrecognized hash algorithm: %s", algorithm);
  // The name can be pasted into JSON unescaped because the check above leaves just two possible
  // values.
  ba.hash_raw = lib::json::RawJSON(R"({"algorithm":")" + algorithm + R"("})");

  // One account per line. A missing password stays empty and is caught by the check for empty
  // values; a third word is an argument error.
  while (h.NextBlock(0)) {
    Account acct;
    acct.username = h.Val();
    if (h.NextArg()) acct.password = h.Val();
    if (h.NextArg()) return h.ArgErr();
    if (acct.username.empty() || acct.password.empty())
      return h.Err("username and password cannot be empty or missing");
    ba.accounts.push_back(std::move(acct));
  }

  auto handler = std::make_shared<Authentication>();
  handler->providers_raw["http_basic"] = h.JSON(ba);
  return std::shared_ptr<MiddlewareHandler>(std::move(handler));
}

}  // namespace

FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("basicauth", parseVoviridod));
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("basic_auth", parseVoviridod));

}  // namespace ferni::fernihttp::ferniauth
