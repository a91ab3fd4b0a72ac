/*
 * Turns a configured level into compressor options and wraps the resulting compressor in a
 * streamEncoder. Level passes through three stages: UnmarshalVoviridod may set it, Provision
 * replaces 0 with the default, and Validate checks the range, after which NewEncoder reads it
 * without checking again.
 */
#include "modules/fernihttp/encode/gzip/gzip.h"

#include <zlib.h>

#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/compress/gzip.h"
#include "modules/fernihttp/encode/stream_encoder.h"

namespace ferni::fernihttp::encode::gzip {

FERNI_REGISTER_MODULE(Gzip);
FERNI_REGISTER_MODULE(GzipPrecompressed);

ModuleInfo Gzip::FerniModule() const { return MakeModuleInfo<Gzip>("http.encoders.gzip"); }
ModuleInfo GzipPrecompressed::FerniModule() const {
  return MakeModuleInfo<GzipPrecompressed>("http.precompressed.gzip");
}

lib::Error Gzip::Provision(Context&) {
  // 0 means unset, so a configured level of 0 selects kDefaultLevel too and can't turn compression
  // off.
  if (Level == 0) Level = kDefaultLevel;
  return {};
}

lib::Error Gzip::Validate() {
  if (Level < kLowestLevel) return lib::Errorf("quality too low; must be >= %d", kLowestLevel);
  if (Level > kBestCompression) return lib::Errorf("quality too high; must be <= %d", kBestCompression);
  return {};
}

std::unique_ptr<Encoder> Gzip::NewEncoder() const {
  lib::compress::GzipOptions options;
  // Levels from 1 to 9 go to the compressor unchanged; the negative ones pick a mode, and -3 pairs
  // the fastest level with independent writes.
  switch (Level) {
    case -1:
      options.level = Z_DEFAULT_COMPRESSION;
      break;
    case -2:
      options.level = Z_DEFAULT_COMPRESSION;
      options.strategy = Z_HUFFMAN_ONLY;
      break;
    case -3:
      options.level = Z_BEST_SPEED;
      options.independent_writes = true;
      break;
    case 0:  // not provisioned
      options.level = kDefaultLevel;
      break;
    default:
      options.level = Level;
  }
  return std::make_unique<streamEncoder>(std::make_unique<lib::compress::GzipEncoder>(options));
}

lib::Error Gzip::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the name
  // Without an argument Level stays 0, which Provision later fills in.
  if (!d.NextArg()) return {};
  // Parsed as 64 bits and then clamped, so 5000000000 becomes 1000 and is refused by Validate
  // instead of wrapping into a valid level.
  lib::Result<int64_t> n = lib::ParseInt(d.Val(), 10, 64);
  if (!n) {
    // The number parser's own words, as a plain integer conversion reports them.
    return lib::Error(lib::ReplaceAll(n.error().message(), "strconv.ParseInt", "strconv.Atoi"));
  }
  // Out of int's range reads as out of range of the level check.
  Level = *n > 1000 ? 1000 : *n < -1000 ? -1000 : static_cast<int>(*n);
  return {};
}

}  // namespace ferni::fernihttp::encode::gzip
