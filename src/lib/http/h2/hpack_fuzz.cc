// libFuzzer target: header blocks of arbitrary bytes must never crash the
// decoder or grow its table past the announced size; Huffman coding and the
// encoder must give back, through the decoder, exactly what went in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/h2/hpack.h"

namespace {

namespace detail = ::ferni::lib::http::detail;

struct Fields final : detail::HpackFieldSink {
  std::vector<std::pair<std::string, std::string>> got;
  void OnField(std::string_view name, std::string_view value, int) override { got.emplace_back(name, value); }
};

// The input cut at each 0xff byte: successive blocks on one connection, so
// that the dynamic table carries over between them.
std::vector<std::string_view> blocks(std::string_view data) {
  std::vector<std::string_view> out;
  for (std::size_t at; (at = data.find('\xff')) != std::string_view::npos; data.remove_prefix(at + 1))
    out.push_back(data.substr(0, at));
  out.push_back(data);
  return out;
}

void decodeBlocks(std::string_view data, std::size_t max_table) {
  detail::HpackDecoder decoder(max_table);
  for (std::string_view b : blocks(data)) {
    Fields sink;
    const bool ok = decoder.Decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), sink);
    if (decoder.TableSize() > max_table) std::abort();
    if (!ok) return;  // the connection would end here
  }
}

void huffmanRoundTrip(std::string_view s) {
  std::string encoded;
  detail::HuffmanEncode(s, encoded);
  if (encoded.size() != detail::HuffmanEncodedLength(s)) std::abort();
  std::string decoded;
  if (!detail::HuffmanDecode(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), decoded)) std::abort();
  if (decoded != s) std::abort();
}

// Fields made from the input (lowercase token names, values without line
// breaks or NUL), encoded in a few blocks and decoded again.
void encoderRoundTrip(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::string_view b : blocks(data)) {
    const std::size_t colon = b.find(':');
    std::string name, value;
    for (char c : b.substr(0, colon)) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      name.push_back(token ? c : 'x');
    }
    if (name.empty()) name = "x";
    if (colon != std::string_view::npos) {
      for (char c : b.substr(colon + 1)) value.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    }
    fields.emplace_back(std::move(name), std::move(value));
  }
  detail::HpackEncoder encoder;
  detail::HpackDecoder decoder;
  encoder.SetPeerMaxTableSize(static_cast<uint32_t>(data.size() * 7 % 8192));
  // Every field twice, in blocks of three: the second time they may come
  // from the table.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < fields.size(); i += 3) {
      std::string block;
      encoder.BeginBlock(block);
      const std::size_t end = std::min(fields.size(), i + 3);
      for (std::size_t j = i; j < end; ++j) encoder.Encode(block, fields[j].first, fields[j].second, j % 5 == 4);
      Fields sink;
      if (!decoder.Decode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), sink)) std::abort();
      if (sink.got.size() != end - i) std::abort();
      for (std::size_t j = i; j < end; ++j)
        if (sink.got[j - i] != fields[j]) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeBlocks(input, detail::kHpackDefaultTableSize);
  decodeBlocks(input, size % 257);  // a small announced table
  huffmanRoundTrip(input);
  encoderRoundTrip(input);
  return 0;
}
