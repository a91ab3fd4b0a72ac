// An Encoder over one of the platform's streaming compressors: compressed
// bytes gather in a buffer kept for the encoder's whole life and go to the
// destination writer as the compressor releases them.
#pragma once

#include <memory>
#include <string>

#include "lib/compress/encoder.h"
#include "modules/fernihttp/encode/encode.h"

namespace ferni::fernihttp::encode {

class streamEncoder final : public Encoder {
 public:
  explicit streamEncoder(std::unique_ptr<lib::compress::Encoder> z) : z_(std::move(z)) {}

  lib::async::Task<lib::Error> Close() override;
  lib::async::Task<lib::Error> Flush() override;
  void Reset(lib::http::ResponseWriter* dest) override;
  lib::async::Task<lib::Result<std::size_t>> Write(std::span<const char> p) override;

 private:
  lib::async::Task<lib::Error> drain();

  std::unique_ptr<lib::compress::Encoder> z_;
  lib::http::ResponseWriter* dest_ = nullptr;
  std::string out_;
  lib::Error reset_err_;
  bool used_ = false;  // fed since the last reset
};

}  // namespace ferni::fernihttp::encode
