// The Zstandard encoder "http.encoders.zstd" and the precompressed-file
// module "http.precompressed.zstd" (files ending in ".zst").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/encode/encode.h"

namespace ferni::fernihttp::encode::zstd {

// Named levels, from fastest to smallest output.
enum class EncoderLevel { kUnset = 0, kFastest = 1, kDefault = 2, kBetter = 3, kBest = 4 };

// "fastest", "default", "better" or "best", any case.
lib::Result<EncoderLevel> parseEncoderLevel(std::string_view name);

class Zstd : public Module, public Provisioner, public Encoding, public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string Level;              // "level"; empty: "default"
  std::optional<bool> Checksum;   // "checksum"; absent: frames carry one

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  std::string_view AcceptEncoding() const override { return "zstd"; }
  std::unique_ptr<Encoder> NewEncoder() const override;
  //   zstd [<level>] {
  //       level <level>
  //       disable_checksum
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The provisioned level, else Level when it parses, else the default.
  EncoderLevel encoderLevel() const;

 private:
  EncoderLevel level_ = EncoderLevel::kUnset;
};
FERNI_JSON_FIELDS(Zstd, (Level, "level", omitempty), (Checksum, "checksum", omitempty));

class ZstdPrecompressed final : public Zstd, public Precompressed {
 public:
  ModuleInfo FerniModule() const override;
  std::string_view AcceptEncoding() const override { return "zstd"; }
  std::string_view Suffix() const override { return ".zst"; }
};
FERNI_JSON_FIELDS(ZstdPrecompressed, (Level, "level", omitempty), (Checksum, "checksum", omitempty));

}  // namespace ferni::fernihttp::encode::zstd
