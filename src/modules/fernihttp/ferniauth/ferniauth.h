// The handler "http.handlers.authentication" lets a request through only
// when one of its providers authenticates it; "http.authentication.providers.
// http_basic" checks HTTP Basic credentials against hashed passwords.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "lib/async/single_flight.h"
#include "lib/json/raw_json.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/ferniauth/hashes.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::ferniauth {

struct User {
  std::string ID;
  std::map<std::string, std::string> Metadata;
};

struct AuthResult {
  User user;
  bool authenticated = false;
  lib::Error err;
};

// The interface of provider modules.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual lib::async::Task<AuthResult> Authenticate(lib::http::ResponseWriter& w, lib::http::Request& r) = 0;
};

class Authentication final : public Module, public Provisioner, public MiddlewareHandler {
 public:
  // Provider name to provider module.
  lib::json::RawJSONMap providers_raw;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) override;

 private:
  struct Provider {
    std::string name;
    std::shared_ptr<Module> module;
    Authenticator* auth = nullptr;
  };
  std::vector<Provider> providers_;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(Authentication,
                  (providers_raw, "providers", omitempty, module("http.authentication.providers")));

struct Account {
  std::string username;
  // A hash text beginning with "$", or that text in standard base64.
  std::string password;
};
FERNI_JSON_FIELDS(Account, (username, "username", omitempty), (password, "password", omitempty));

// Its presence turns the cache of comparison results on.
struct HashCacheConfig {};
FERNI_JSON_FIELDS(HashCacheConfig);

// Comparison results by credentials. Keys are HMACs under a key drawn once
// per process, so the map never holds a password or anything to test
// guesses against offline.
class Cache {
 public:
  static constexpr size_t kMaxEntries = 1000;

  // The stored result for key, if any.
  std::optional<bool> Get(const std::string& key);
  // Stores a result, first making room when the map is full.
  void Put(const std::string& key, bool result);
  size_t Size();

  // Removes a little over a tenth of the entries at random; write lock held.
  void makeRoom();

  lib::async::SingleFlight<std::string, lib::Result<bool>> group;

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, bool> map_;
};

// The cache key of a stored hash and a password.
std::string cacheKey(std::string_view hash, std::string_view plaintext);

class HTTPBasicAuth final : public Module, public Provisioner, public Authenticator {
 public:
  lib::json::RawJSON hash_raw;
  std::vector<Account> accounts;
  std::string realm;
  std::optional<HashCacheConfig> hash_cache;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<AuthResult> Authenticate(lib::http::ResponseWriter& w, lib::http::Request& r) override;


 private:
  struct StoredAccount {
    std::string username;
    std::string hash;  // the hash text
  };
  lib::async::Task<lib::Result<bool>> correctPassword(const StoredAccount& account, std::string plaintext);
  AuthResult promptForCredentials(lib::http::ResponseWriter& w, lib::Error err) const;

  std::map<std::string, StoredAccount> accounts_;
  std::shared_ptr<Module> hash_module_;
  const Comparer* hash_ = nullptr;
  std::string fake_hash_;
  std::unique_ptr<Cache> cache_;
};
FERNI_JSON_FIELDS(HTTPBasicAuth,
                  (hash_raw, "hash", omitempty, module("http.authentication.hashes", "algorithm")),
                  (accounts, "accounts", omitempty), (realm, "realm", omitempty),
                  (hash_cache, "hash_cache", omitempty));

// Sets prefix + ".id" and prefix + "." + key for each metadata key.
void setAuthUserPlaceholders(Replacer& repl, std::string_view prefix, const std::string& id,
                             const std::map<std::string, std::string>& metadata);

// The user name and password of an "Authorization: Basic ..." field.
std::optional<std::pair<std::string, std::string>> basicCredentials(const lib::http::Request& r);

}  // namespace ferni::fernihttp::ferniauth
