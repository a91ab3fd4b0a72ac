/*
 * Makes and checks password hash texts with libxcrypt for bcrypt and libargon2 for Argon2id. Both
 * modules check by deriving again: Compare takes the salt and cost settings from the stored text,
 * runs the algorithm on the candidate password and compares the results in constant time. So a
 * module's own fields matter to Hash but not to Compare, and texts made under older settings still
 * verify. An unreadable or unusable stored text gives an error, while a wrong password gives
 * false.
 */
#include "modules/fernihttp/ferniauth/hashes.h"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"

namespace ferni::fernihttp::ferniauth {
namespace {

constexpr int kDefaultBcryptCost = 14;
// bcrypt reads at most this many bytes of a password.
constexpr size_t kBcryptMaxPassword = 72;
// The version that Hash writes into its texts and the one DecodeHash accepts; a text with any
// other version is refused rather than derived with different rules.
constexpr uint32_t kArgon2Version = 19;

// Hashes of a random password that was thrown away.
constexpr std::string_view kFakeBcrypt = "$2a$14$H7WfiZX4a6nNlmHgHWg8U.BKiEwMRSQ/wLaXX3caWz.WTF7ErCX0K";
constexpr std::string_view kFakeArgon2id =
    "$argon2id$v=19$m=47104,t=1,p=1$akUzVG96OVRLOUFFSnlTeA$IcQEJEjwkzmnwSVIO1L/iOdxOj+/WANQOUSw7qKxyA4";

// Strict decoding refuses padding and non-zero spare bits, so a given salt or key has one accepted
// spelling in a stored text.
constexpr lib::Base64Encoding kRawStdStrict = lib::kBase64RawStd.Strict();

// crypt_r's state is about 32 KiB: keep it off the stack.
lib::Result<std::string> cryptText(const std::string& phrase, const std::string& setting) {
  // Setting is either a fresh salt text from crypt_gensalt_rn or a whole stored hash. In a
  // 60-character hash the first 29 characters ("$2a$14$" and 22 of salt) are the setting, and
  // crypt_r ignores the digest behind them.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // Cleared first so that an ERANGE left by an earlier call is not taken for this one's failure.
  errno = 0;
  const char* out = ::crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // libxcrypt answers a failure with a text that begins with "*".
  if (!out || out[0] == '*') {
    if (errno == ERANGE) return lib::Error("bcrypt: password length exceeds 72 bytes");
    return lib::Error("bcrypt: invalid hash text");
  }
  return std::string(out);
}

// Whether s is "$2?$NN$" followed by 53 characters of bcrypt's alphabet.
bool looksLikeBcrypt(std::string_view s) {
  // 60 is the 7 characters of "$2a$14$" plus 53 of salt and digest. Just the length, the "$"
  // positions and the variant letter are tested here; a bad cost such as "$2a$99$" gets through
  // and is refused by crypt_r, which cryptText reports as an error.
  if (s.size() != 60 || s[0] != '$' || s[1] != '2' || s[3] != '$' || s[6] != '$') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') return false;
  return true;
}

lib::Result<std::string> deriveArgon2id(std::string_view plaintext, std::string_view salt, uint32_t time,
                                        uint32_t memory, uint32_t threads, uint32_t key_len) {
  // A stored text can carry t=0 or p=0, since DecodeHash checks syntax and integer width but not
  // what the algorithm can run with. Other limits, such as too short a salt or key, come back as
  // libargon2's own error below.
  if (time < 1) return lib::Error("argon2id: iterations must be at least 1");
  if (threads < 1) return lib::Error("argon2id: parallelism must be at least 1");
  // The key length is fixed by the size of this buffer, which libargon2 fills with raw bytes, so
  // the string may contain NULs.
  std::string key(key_len, '\0');
  const int rc = ::argon2id_hash_raw(time, memory, threads, plaintext.data(), plaintext.size(), salt.data(),
                                     salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return lib::Errorf("argon2id: %s", ::argon2_error_message(rc));
  return key;
}

}  // namespace

FERNI_REGISTER_MODULE(BcryptHash);
FERNI_REGISTER_MODULE(Argon2idHash);

ModuleInfo BcryptHash::FerniModule() const { return MakeModuleInfo<BcryptHash>("http.authentication.hashes.bcrypt"); }

lib::Result<bool> BcryptHash::Compare(std::string_view hashed, std::string_view plaintext) const {
  if (!looksLikeBcrypt(hashed)) return lib::Error("bcrypt: hashed secret is not a bcrypt hash");
  // The facility reads C strings and only 72 bytes: a NUL or a longer
  // password would be compared by a prefix of it.
  if (plaintext.find('\0') != std::string_view::npos || plaintext.size() > kBcryptMaxPassword) return false;
  lib::Result<std::string> got = cryptText(std::string(plaintext), std::string(hashed));
  if (!got) return got.error();
  // crypt_r returns the setting followed by the new digest, so comparing whole texts compares the
  // digests. The sizes are tested first because CRYPTO_memcmp reads the same number of bytes from
  // both sides.
  return got->size() == hashed.size() && CRYPTO_memcmp(got->data(), hashed.data(), hashed.size()) == 0;
}

std::string BcryptHash::FakeHash() const { return std::string(kFakeBcrypt); }

lib::Result<std::string> BcryptHash::Hash(std::string_view plaintext) const {
  // Hash reports as errors the same passwords that Compare answers with false: no hash text made
  // here can belong to them.
  if (plaintext.size() > kBcryptMaxPassword) return lib::Error("bcrypt: password length exceeds 72 bytes");
  if (plaintext.find('\0') != std::string_view::npos) return lib::Error("bcrypt: password contains a NUL byte");
  const int c = cost >= 4 && cost <= 31 ? cost : kDefaultBcryptCost;
  // bcrypt's salt is 16 bytes, which crypt_gensalt_rn encodes as 22 characters behind the cost.
  lib::Result<std::string> rnd = lib::CryptoRandBytes(16);
  if (!rnd) return lib::Errorf("bcrypt: %w", rnd.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!::crypt_gensalt_rn("$2a$", static_cast<unsigned long>(c), rnd->data(), static_cast<int>(rnd->size()), setting,
                          sizeof(setting)))
    return lib::Errorf("bcrypt: making a salt: %s", std::strerror(errno));
  return cryptText(std::string(plaintext), setting);
}

ModuleInfo Argon2idHash::FerniModule() const {
  return MakeModuleInfo<Argon2idHash>("http.authentication.hashes.argon2id");
}

lib::Result<bool> Argon2idHash::Compare(std::string_view hashed, std::string_view plaintext) const {
  lib::Result<DecodedArgon2id> d = DecodeHash(hashed);
  if (!d) return d.error();
  // Everything but the password comes from the stored text, including the key length, so a 32-byte
  // stored key is compared with 32 derived bytes.
  lib::Result<std::string> key =
      deriveArgon2id(plaintext, d->params.salt, d->params.time, d->params.memory, d->params.threads, d->params.keyLen);
  if (!key) return key.error();
  return key->size() == d->key.size() && CRYPTO_memcmp(key->data(), d->key.data(), key->size()) == 0;
}

std::string Argon2idHash::FakeHash() const { return std::string(kFakeArgon2id); }

lib::Result<std::string> Argon2idHash::Hash(std::string_view plaintext) const {
  // A configured salt is used as its raw bytes and is base64-encoded just for the text below. The
  // fields have no fallback values here: with time or threads left at 0, deriveArgon2id fails.
  std::string s = salt;
  if (s.empty()) {
    lib::Result<std::string> fresh = generateSalt(16);
    if (!fresh) return fresh.error();
    s = std::move(*fresh);
  }
  lib::Result<std::string> key = deriveArgon2id(plaintext, s, time, memory, threads, keyLen);
  if (!key) return key.error();
  return lib::Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", kArgon2Version, memory, time, static_cast<unsigned>(threads),
                      lib::kBase64RawStd.Encode(s), lib::kBase64RawStd.Encode(*key));
}

lib::Result<DecodedArgon2id> DecodeHash(std::string_view text) {
  // The leading "$" yields an empty first part, so the five fields of a well-formed text make six
  // parts. An extra "$" anywhere changes the count and is refused.
  std::vector<std::string_view> parts = lib::Split(text, "$");
  if (parts.size() != 6) return lib::Error("invalid hash format");
  if (parts[1] != "argon2id") return lib::Errorf("unsupported variant: %s", parts[1]);
  std::string_view v = parts[2];
  if (v.starts_with("v=")) v.remove_prefix(2);
  lib::Result<int64_t> version = lib::ParseInt(v, 10, 64);
  if (!version) return lib::Errorf("invalid version: %w", version.error());
  if (*version != kArgon2Version) return lib::Errorf("incompatible version: %d", *version);

  std::vector<std::string_view> params = lib::Split(parts[3], ",");
  if (params.size() != 3) return lib::Error("invalid parameters");
  // Position decides which parameter is read and the prefix is optional: "64,2,3" means the same
  // as "m=64,t=2,p=3". With the order changed, "t=2" in first place keeps its prefix and fails to
  // parse as a number.
  auto field = [](std::string_view p, std::string_view prefix) {
    if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
    return p;
  };
  lib::Result<uint64_t> memory = lib::ParseUint(field(params[0], "m="), 10, 32);
  if (!memory) return lib::Errorf("invalid memory parameter: %w", memory.error());
  lib::Result<uint64_t> iterations = lib::ParseUint(field(params[1], "t="), 10, 32);
  if (!iterations) return lib::Errorf("invalid iterations parameter: %w", iterations.error());
  // The width limits make the casts below lossless: p=255 is the largest accepted here, and memory
  // and iterations must fit 32 bits.
  lib::Result<uint64_t> parallelism = lib::ParseUint(field(params[2], "p="), 10, 8);
  if (!parallelism) return lib::Errorf("invalid parallelism parameter: %w", parallelism.error());

  lib::Result<std::string> salt = kRawStdStrict.Decode(parts[4]);
  if (!salt) return lib::Errorf("decode salt: %w", salt.error());
  lib::Result<std::string> key = kRawStdStrict.Decode(parts[5]);
  if (!key) return lib::Errorf("decode key: %w", key.error());

  DecodedArgon2id out;
  out.params.salt = std::move(*salt);
  out.params.time = static_cast<uint32_t>(*iterations);
  out.params.memory = static_cast<uint32_t>(*memory);
  out.params.threads = static_cast<uint8_t>(*parallelism);
  // Read before the key is moved away on the next line; the text has no length field of its own.
  out.params.keyLen = static_cast<uint32_t>(key->size());
  out.key = std::move(*key);
  return out;
}

lib::Result<std::string> generateSalt(size_t n) {
  lib::Result<std::string> b = lib::CryptoRandBytes(n);
  if (!b) return lib::Errorf("failed to generate salt: %w", b.error());
  return b;
}

}  // namespace ferni::fernihttp::ferniauth
