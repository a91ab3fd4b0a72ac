/*
 * Decides whether a request accepts gzip, and compresses a whole body in memory with zlib.
 * AcceptsGzip splits the Accept-Encoding fields into elements and lets quality read their
 * parameters; Gzip makes a single deflate call into a buffer sized beforehand.
 */
#include "modules/metrics/gzip.h"

#include <zlib.h>

#include <limits>

#include "lib/base/strconv.h"
#include "lib/base/strings.h"

namespace ferni::metrics {
namespace {

// The quality of one Accept-Encoding element; 1 when it names none, 0 when it
// names one that does not parse.
double quality(std::string_view params) {
  // For "level=1; q=0.5" the first turn skips level=1 and the second returns 0.5; the first q
  // found decides.
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view param = lib::TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      lib::Result<double> q = lib::ParseFloat(lib::TrimSpace(param.substr(2)));
      return q ? *q : 0;
    }
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(const lib::http::Header& request_header) {
  // -1 means the coding was not seen, which differs from 0, an explicit refusal.
  double named = -1, wildcard = -1;
  for (std::string_view value : request_header.Values("Accept-Encoding")) {
    for (std::string_view element : lib::http::SplitList(value)) {
      const size_t semi = element.find(';');
      const std::string_view coding = lib::TrimSpace(element.substr(0, semi));
      const std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
      if (lib::EqualFold(coding, "gzip") || lib::EqualFold(coding, "x-gzip")) {
        named = quality(params);
      } else if (coding == "*") {
        wildcard = quality(params);
      }
    }
  }
  // An explicit gzip outranks the wildcard: "gzip;q=0, *" gives named 0 and wildcard 1, so the
  // answer is false. With neither present, -1 > 0 is false too.
  return named >= 0 ? named > 0 : wildcard > 0;
}

lib::Result<std::string> Gzip(std::string_view data) {
  // avail_in is a uInt, so a longer input would be cut short by the cast below.
  if (data.size() > std::numeric_limits<uInt>::max()) return lib::Error("gzip: input too large");
  z_stream zs{};
  // 16 added to the window bits asks for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return lib::Error("gzip: cannot initialise the compressor");
  // deflateBound gives the worst-case size for these settings, so one Z_FINISH call has room to
  // complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return lib::Error("gzip: compression did not finish");
  return out;
}

}  // namespace ferni::metrics
