// The precompressed-file module "http.precompressed.br": files ending in
// ".br" hold brotli-encoded content. There is no brotli encoder; such files
// are only served as they are.
#pragma once

#include <string_view>

#include "ferni/modules.h"
#include "lib/json/record.h"
#include "modules/fernihttp/encode/encode.h"

namespace ferni::fernihttp::encode::brotli {

class BrotliPrecompressed final : public Module, public Precompressed {
 public:
  ModuleInfo FerniModule() const override;
  std::string_view AcceptEncoding() const override { return "br"; }
  std::string_view Suffix() const override { return ".br"; }
};
FERNI_JSON_FIELDS(BrotliPrecompressed);

}  // namespace ferni::fernihttp::encode::brotli
