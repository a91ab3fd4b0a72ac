// libFuzzer target: request heads and chunked bodies of arbitrary bytes must
// never crash or hang, and whatever is accepted must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/http/h1/h1_parser.h"

namespace {

namespace http = ::ferni::lib::http;

// Cuts the input at a point taken from its first byte: 'G' is 71, so 100 bytes split at 71 % 101 =
// 71, and 9 bytes at 71 % 10 = 1.
void checkHead(std::string_view data) {
  http::H1Limits limits;
  limits.max_header_bytes = 4096;
  limits.max_header_count = 32;
  http::H1HeadScanner scanner;
  // Feed in two pieces to exercise the incremental scan.
  const std::size_t split = data.empty() ? 0 : static_cast<unsigned char>(data[0]) % (data.size() + 1);
  auto state = scanner.Scan(data.substr(0, split), limits);
  // The same scanner gets the whole input again, not just the second piece, since Scan takes the
  // head from its start each time.
  if (state == http::H1HeadScanner::State::kIncomplete) state = scanner.Scan(data, limits);
  if (state != http::H1HeadScanner::State::kComplete) return;
  // Checked before substr, which would quietly clamp a size past the end and hide it.
  if (scanner.HeadSize() > data.size()) std::abort();
  http::Request req;
  http::H1Framing framing;
  http::H1Error err = http::ParseRequestHead(data.substr(0, scanner.HeadSize()), limits, req, framing);
  if (err || framing.h2_preface) return;
  // Accepted framing is never ambiguous.
  if (framing.chunked && req.header.Has("Content-Length")) std::abort();
  if (!framing.chunked && framing.content_length < 0) std::abort();
  for (const auto& f : req.header.Fields())
    if (!http::ValidHeaderFieldName(f.name) || !http::ValidHeaderFieldValue(f.value)) std::abort();
}

void checkChunked(std::string_view data) {
  http::H1Limits limits;
  limits.max_header_bytes = 1024;
  http::ChunkedDecoder dec(limits);
  http::Header trailer;
  std::size_t pos = 0;
  // The step cap ends the loop even when calls consume nothing.
  for (int steps = 0; steps < 100000 && pos <= data.size(); ++steps) {
    if (const uint64_t want = dec.DataRemaining(); want > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(want, data.size() - pos));
      // Here want is above zero, so n is zero when the input ran out inside a chunk.
      if (n == 0) return;
      dec.ConsumeData(n);
      pos += n;
      continue;
    }
    std::size_t consumed = 0;
    const auto state = dec.Decode(data.substr(pos), consumed, trailer);
    // Tested before pos moves, or data.size() - pos could wrap around in the next round.
    if (consumed > data.size() - pos) std::abort();
    pos += consumed;
    if (state != http::ChunkedDecoder::State::kData && state != http::ChunkedDecoder::State::kNeedMore) return;
    if (state == http::ChunkedDecoder::State::kNeedMore && pos == data.size()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkHead(in);
  checkChunked(in);
  return 0;
}
