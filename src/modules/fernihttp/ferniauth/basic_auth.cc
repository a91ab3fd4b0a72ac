/*
 * Checks HTTP Basic credentials against accounts kept in memory with their hash texts. Provision
 * loads the hash module and resolves the configured accounts into a map by user name; Authenticate
 * relies on both, so it must run later. A request passes from basicCredentials through the account
 * lookup to correctPassword, which runs the comparison directly or, when hash_cache is configured,
 * by way of the cache. Refusals end in promptForCredentials, which sets the challenge field but
 * writes no status.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ferni/context.h"
#include "lib/async/blocking.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/panic.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "modules/fernihttp/ferniauth/ferniauth.h"

namespace ferni::fernihttp::ferniauth {

using lib::async::Task;

FERNI_REGISTER_MODULE(HTTPBasicAuth);

ModuleInfo HTTPBasicAuth::FerniModule() const {
  return MakeModuleInfo<HTTPBasicAuth>("http.authentication.providers.http_basic");
}

lib::Error HTTPBasicAuth::Provision(Context& ctx) {
  if (hash_raw.empty()) hash_raw = lib::json::RawJSON(R"({"algorithm":"bcrypt"})");
  Result<LoadedModules> loaded = ctx.LoadModule(*this, &HTTPBasicAuth::hash_raw);
  if (!loaded) return lib::Errorf("loading password hasher module: %v", loaded.error());
  // hash_ is a plain pointer into this module, so hash_module_ has to hold its reference for as
  // long as hash_ is used.
  hash_module_ = loaded->one;
  hash_ = dynamic_cast<const Comparer*>(hash_module_.get());
  if (!hash_) return lib::Error("hash is required");
  if (const auto* hasher = dynamic_cast<const Hasher*>(hash_module_.get())) fake_hash_ = hasher->FakeHash();

  Replacer repl;
  for (size_t i = 0; i < accounts.size(); ++i) {
    StoredAccount acct;
    acct.username = repl.ReplaceKnown(accounts[i].username, "");
    const std::string password = repl.ReplaceKnown(accounts[i].password, "");
    // Checked after placeholders are replaced, so two different configured texts that resolve to
    // one name are refused as well.
    if (accounts_.contains(acct.username))
      return lib::Errorf("account %d: username is not unique: %s", i, acct.username);
    if (acct.username.empty() || password.empty())
      return lib::Errorf("account %d: username and password are required", i);
    // "$" is not in the base64 alphabet, so the two forms cannot be confused: "$2a..." is kept as
    // it is, while "JDJh" is decoded to "$2a".
    if (password.starts_with('$')) {
      acct.hash = password;
    } else {
      lib::Result<std::string> decoded = lib::kBase64Std.Decode(password);
      if (!decoded) return lib::Errorf("base64-decoding password: %v", decoded.error());
      acct.hash = std::move(*decoded);
    }
    accounts_.emplace(acct.username, std::move(acct));
  }
  accounts.clear();
  if (hash_cache) cache_ = std::make_unique<Cache>();
  return {};
}

Task<AuthResult> HTTPBasicAuth::Authenticate(lib::http::ResponseWriter& w, lib::http::Request& r) {
  std::optional<std::pair<std::string, std::string>> creds = basicCredentials(r);
  if (!creds) co_return promptForCredentials(w, {});
  auto it = accounts_.find(creds->first);
  const bool known = it != accounts_.end();
  // An unknown user costs one comparison too, so timing does not tell
  // which user names exist.
  StoredAccount fake{creds->first, fake_hash_};
  const StoredAccount& account = known ? it->second : fake;
  lib::Result<bool> same = co_await correctPassword(account, std::move(creds->second));
  if (!same) co_return promptForCredentials(w, same.error());
  // The comparison may succeed against the fake hash, so a match counts only for a configured
  // user.
  if (!*same || !known) co_return promptForCredentials(w, {});
  AuthResult out;
  out.user.ID = creds->first;
  out.authenticated = true;
  co_return out;
}

Task<lib::Result<bool>> HTTPBasicAuth::correctPassword(const StoredAccount& account, std::string plaintext) {
  const Comparer* hash = hash_;
  // Both lambdas capture by reference: account, plaintext and hash must outlive the comparison.
  auto compare = [&]() -> Task<lib::Result<bool>> {
    co_return co_await lib::async::RunBlocking([&] { return hash->Compare(account.hash, plaintext); });
  };
  if (!cache_) co_return co_await compare();

  const std::string key = cacheKey(account.hash, plaintext);
  if (std::optional<bool> hit = cache_->Get(key)) co_return *hit;
  // Requests that miss on the same key at the same time share one comparison here instead of each
  // running their own.
  lib::Result<bool> same = co_await cache_->group.Do(key, compare);
  if (!same) co_return same;  // errors are never cached
  // Mismatches are stored too, so repeating a wrong password is as cheap as repeating the right
  // one.
  cache_->Put(key, *same);
  co_return same;
}

AuthResult HTTPBasicAuth::promptForCredentials(lib::http::ResponseWriter& w, lib::Error err) const {
  w.Header().Set("Www-Authenticate", "Basic realm=\"" + (realm.empty() ? std::string("restricted") : realm) + "\"");
  AuthResult out;
  // Holds an error only when the comparison itself failed; missing credentials and a wrong
  // password leave it empty.
  out.err = std::move(err);
  return out;
}

std::optional<bool> Cache::Get(const std::string& key) {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void Cache::Put(const std::string& key, bool result) {
  std::unique_lock lock(mu_);
  // Looks only at the size, so storing a key that is already present also makes room in a full
  // map.
  if (map_.size() > kMaxEntries - 1) makeRoom();
  map_[key] = result;
}

size_t Cache::Size() {
  std::shared_lock lock(mu_);
  return map_.size();
}

void Cache::makeRoom() {
  const size_t k = std::max<size_t>(map_.size() / 10, 1);
  // Runs k + 1 times: 1000 entries give k = 100, so 101 go and 899 stay. Map iterators only step
  // forward, so each removal walks to its random position.
  for (size_t i = 0; i < k + 1 && !map_.empty(); ++i) {
    auto it = map_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(lib::FastRandN(map_.size())));
    map_.erase(it);
  }
}

std::string cacheKey(std::string_view hash, std::string_view plaintext) {
  // Drawn once per process; never stored anywhere.
  static const std::string secret = [] {
    lib::Result<std::string> k = lib::CryptoRandBytes(32);
    if (!k) lib::Panic("auth cache key: " + k.error().message());
    return *k;
  }();
  // The hash's length goes first so that no other split of the same bytes
  // gives the same key.
  std::string msg = std::to_string(hash.size()) + ":";
  // ("ab", "c") becomes "2:abc" and ("a", "bc") becomes "1:abc".
  msg.append(hash);
  msg.append(plaintext);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), mac, &len);
  // msg contains the plaintext password, so it is wiped before its memory is released.
  OPENSSL_cleanse(msg.data(), msg.size());
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Another scheme, bad base64 and a missing colon all give nullopt, so the caller treats them like
// a request without credentials.
std::optional<std::pair<std::string, std::string>> basicCredentials(const lib::http::Request& r) {
  std::string_view auth = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !lib::EqualFold(auth.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  lib::Result<std::string> decoded = lib::kBase64Std.Decode(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may contain colons but a user name may not:
  // "alice:pw:" gives "alice" and "pw:".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace ferni::fernihttp::ferniauth
