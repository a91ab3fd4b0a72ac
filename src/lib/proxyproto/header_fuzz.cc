// libFuzzer target: the first bytes of a connection, read as a PROXY header.
// Parsing must never crash or read past a header; a prefix of a header is
// never taken for something else nor asks for bytes beyond the header's end;
// and a parsed header with addresses encodes, in either version, to one that
// parses back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/proxyproto/header.h"

namespace {

namespace pp = ::ferni::lib::proxyproto;

bool sameEndpoints(const pp::Header& a, const pp::Header& b) {
  return a.command == b.command && a.family == b.family && a.transport == b.transport && a.src_ip == b.src_ip &&
         a.dst_ip == b.dst_ip && a.src_port == b.src_port && a.dst_port == b.dst_port && a.src_path == b.src_path &&
         a.dst_path == b.dst_path;
}

void parsesBack(const std::string& encoded, const pp::Header& want) {
  pp::Header got;
  const pp::ParseResult r = pp::Parse(encoded, got);
  if (r.status != pp::ParseStatus::kDone || r.size != encoded.size() || !sameEndpoints(got, want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  pp::Header h;
  const pp::ParseResult r = pp::Parse(in, h);
  if (r.status == pp::ParseStatus::kIncomplete && r.need == 0) std::abort();
  if (r.status != pp::ParseStatus::kDone) return 0;
  if (r.size == 0 || (h.version == 1 && r.size > in.size())) std::abort();

  // Shorter reads of the same header.
  const std::size_t have = std::min(r.size, in.size());
  for (const std::size_t k : {std::size_t{0}, have / 2, have > 0 ? have - 1 : 0}) {
    pp::Header p;
    const pp::ParseResult pr = pp::Parse(in.substr(0, k), p);
    if (pr.status == pp::ParseStatus::kNotHeader) std::abort();
    if (pr.status == pp::ParseStatus::kIncomplete && k + pr.need > r.size) std::abort();
    if (pr.status == pp::ParseStatus::kDone && pr.size != r.size) std::abort();
  }

  if (!h.HasAddresses()) return 0;
  if (h.transport == pp::Transport::kStream && (h.family == pp::Family::kInet || h.family == pp::Family::kInet6)) {
    parsesBack(pp::EncodeV1(h), h);
  }
  if (ferni::lib::Result<std::string> v2 = pp::EncodeV2(h); v2.ok()) parsesBack(*v2, h);
  return 0;
}
