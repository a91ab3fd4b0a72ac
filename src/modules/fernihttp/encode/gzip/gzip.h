// The gzip encoder "http.encoders.gzip" and the precompressed-file module
// "http.precompressed.gzip" (files ending in ".gz").
#pragma once

#include <memory>
#include <string_view>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/encode/encode.h"

namespace ferni::fernihttp::encode::gzip {

inline constexpr int kBestSpeed = 1;
inline constexpr int kBestCompression = 9;
inline constexpr int kDefaultLevel = 5;
// Below 1: -1 the compressor's default, -2 Huffman coding only, -3 every
// write compressed on its own.
inline constexpr int kLowestLevel = -3;

class Gzip : public Module,
             public Provisioner,
             public Validator,
             public Encoding,
             public ferniconfig::voviridod::Unmarshaler {
 public:
  int Level = 0;  // "level"; 0: kDefaultLevel

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  std::string_view AcceptEncoding() const override { return "gzip"; }
  std::unique_ptr<Encoder> NewEncoder() const override;
  //   gzip [<level>]
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(Gzip, (Level, "level", omitempty));

class GzipPrecompressed final : public Gzip, public Precompressed {
 public:
  ModuleInfo FerniModule() const override;
  std::string_view AcceptEncoding() const override { return "gzip"; }
  std::string_view Suffix() const override { return ".gz"; }
};
FERNI_JSON_FIELDS(GzipPrecompressed, (Level, "level", omitempty));

}  // namespace ferni::fernihttp::encode::gzip
