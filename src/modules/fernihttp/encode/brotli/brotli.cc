/*
 * Registers the module and supplies the ID under which a configuration can name it.
 */
#include "modules/fernihttp/encode/brotli/brotli.h"

namespace ferni::fernihttp::encode::brotli {

FERNI_REGISTER_MODULE(BrotliPrecompressed);

ModuleInfo BrotliPrecompressed::FerniModule() const {
  return MakeModuleInfo<BrotliPrecompressed>("http.precompressed.br");
}

}  // namespace ferni::fernihttp::encode::brotli
