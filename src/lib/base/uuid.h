// UUIDs (RFC 4122): random ones, and their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // A version 4 UUID from the cryptographically secure generator.
  static Result<UUID> NewRandom();
  // Accepts the canonical form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (hex digits
  // in either case), the same after "urn:uuid:" or inside braces, and 32 bare
  // hex digits. Nothing else may surround it, not even a line end.
  static Result<UUID> Parse(std::string_view s);

  // The canonical 36-character lower-case form.
  std::string String() const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace ferni::lib
