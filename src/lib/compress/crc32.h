// CRC-32 as gzip and zlib use it (reflected, polynomial 0xEDB88320).
#pragma once

#include <cstdint>
#include <string_view>

namespace ferni::lib::compress {

// The CRC of data continued from crc (0 for a fresh one), like zlib's crc32.
// On CPUs with carry-less multiply, long inputs go sixty-four bytes a step.
uint32_t Crc32(uint32_t crc, std::string_view data);

// The same without carry-less multiply, for tests to compare against.
uint32_t Crc32Portable(uint32_t crc, std::string_view data);

}  // namespace ferni::lib::compress
