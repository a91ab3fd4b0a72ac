// HPACK, the header compression of HTTP/2 (internal): a decoder for the
// header blocks a peer sends and an encoder for ours, each with its own
// dynamic table. Neither allocates for a field that the tables already hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ferni::lib::http::detail {

// The default and largest dynamic table size either side uses (the protocol's
// initial SETTINGS_HEADER_TABLE_SIZE).
inline constexpr std::size_t kHpackDefaultTableSize = 4096;

// Receives the fields of a block in order. The views stay valid until the
// call returns. `static_name` is the static-table index (1-61) the name
// matches when it came from the static table, or from a dynamic entry whose
// name did; 0 otherwise (the name is then as the peer spelled it).
class HpackFieldSink {
 public:
  virtual void OnField(std::string_view name, std::string_view value, int static_name) = 0;

 protected:
  ~HpackFieldSink() = default;
};

class HpackDecoder {
 public:
  // max_table: the SETTINGS_HEADER_TABLE_SIZE we announce; a size update
  // above it is a compression error.
  explicit HpackDecoder(std::size_t max_table = kHpackDefaultTableSize);
  ~HpackDecoder();
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes one whole header block, passing each field to sink. False on a
  // compression error: the connection cannot go on then (the table state
  // is lost), and fields already passed may have been seen.
  bool Decode(const uint8_t* block, std::size_t n, HpackFieldSink& sink);

  // The table's current size as HPACK counts it (entries plus 32 each).
  std::size_t TableSize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class HpackEncoder {
 public:
  HpackEncoder();
  ~HpackEncoder();
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;

  // The peer's SETTINGS_HEADER_TABLE_SIZE. Our table uses at most the
  // smaller of it and kHpackDefaultTableSize; a change is signalled at the
  // start of the next block.
  void SetPeerMaxTableSize(uint32_t n);

  // Starts a block: emits any pending table size update into out.
  void BeginBlock(std::string& out);
  // Appends one field. name must be lowercase and valid; value valid.
  // sensitive: never indexed, here or by intermediaries (credentials).
  // Fields are indexed when they fit the table, so a field repeated across
  // responses costs a byte or two after its first time.
  void Encode(std::string& out, std::string_view name, std::string_view value, bool sensitive = false);

  std::size_t TableSize() const;
  // A count that moves whenever the table changes (an insert, an eviction,
  // a size signalled): a block that left it unchanged decodes to the same
  // fields again while it stays where it is.
  uint64_t Changes() const;
  // Whether the next block starts with a table size update.
  bool HasPendingUpdate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Huffman coding of HPACK strings (RFC 7541 Appendix B).
// The encoded length of s in bytes.
std::size_t HuffmanEncodedLength(std::string_view s);
// Appends the encoding of s to out.
void HuffmanEncode(std::string_view s, std::string& out);
// Appends the decoding of in to out; false when in is not a valid encoding
// (an EOS symbol, or padding longer than 7 bits or not all ones).
bool HuffmanDecode(const uint8_t* in, std::size_t n, std::string& out);

}  // namespace ferni::lib::http::detail
