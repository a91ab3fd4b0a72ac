// Message digests used across the certificate code.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ferni::lib::crypto {

using SHA256Digest = std::array<uint8_t, 32>;

SHA256Digest SHA256(std::string_view data);

}  // namespace ferni::lib::crypto
