// The password hash modules that the basic provider compares stored hashes
// with: bcrypt (the default) and Argon2id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ferni/modules.h"
#include "lib/base/error.h"
#include "lib/json/record.h"

namespace ferni::fernihttp::ferniauth {

// Compares a stored hash text with a plaintext password. A mismatch is false
// with no error. May be slow: call it off the event loops.
class Comparer {
 public:
  virtual ~Comparer() = default;
  virtual lib::Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const = 0;
};

// A hash module that can also make hash texts.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // A valid hash text of a password nobody knows, so that a comparison for an
  // unknown user costs what one for a known user does.
  virtual std::string FakeHash() const = 0;
  virtual lib::Result<std::string> Hash(std::string_view plaintext) const = 0;
};

class BcryptHash final : public Module, public Comparer, public Hasher {
 public:
  // 4 to 31; anything else hashes with 14.
  int cost = 0;

  ModuleInfo FerniModule() const override;
  lib::Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override;
  std::string FakeHash() const override;
  lib::Result<std::string> Hash(std::string_view plaintext) const override;
};
FERNI_JSON_FIELDS(BcryptHash);

class Argon2idHash final : public Module, public Comparer, public Hasher {
 public:
  // Empty: a new random salt per hash.
  std::string salt;
  uint32_t time = 0;     // iterations
  uint32_t memory = 0;   // KiB
  uint8_t threads = 0;   // parallelism
  uint32_t keyLen = 0;   // bytes

  ModuleInfo FerniModule() const override;
  lib::Result<bool> Compare(std::string_view hashed, std::string_view plaintext) const override;
  std::string FakeHash() const override;
  lib::Result<std::string> Hash(std::string_view plaintext) const override;
};
FERNI_JSON_FIELDS(Argon2idHash);

struct DecodedArgon2id {
  Argon2idHash params;
  std::string key;
};
// Reads an Argon2id hash text "$argon2id$v=19$m=..,t=..,p=..$<salt>$<key>".
lib::Result<DecodedArgon2id> DecodeHash(std::string_view text);

// n bytes from the system's cryptographic random source.
lib::Result<std::string> generateSalt(size_t n);

}  // namespace ferni::fernihttp::ferniauth
