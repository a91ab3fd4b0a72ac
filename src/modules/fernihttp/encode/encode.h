// The encode handler "http.handlers.encode": compresses responses on the fly
// with the content coding negotiated from Accept-Encoding. Also declares the
// interfaces of encoder modules ("http.encoders.*") and of precompressed-file
// modules ("http.precompressed.*"), and the negotiation that the file server
// shares to pick precompressed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/response_matcher.h"
#include "modules/fernihttp/encode/pool.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp::encode {

// A streaming compressor bound to a destination writer. One response uses it
// at a time; Reset starts a new stream so the same object serves many.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Finishes the stream (writing the coding's trailer) into the destination.
  virtual lib::async::Task<lib::Error> Close() = 0;
  // Pushes what the compressor holds out to the destination.
  virtual lib::async::Task<lib::Error> Flush() = 0;
  // Starts a new stream into dest (nullptr: into nothing), forgetting the old.
  virtual void Reset(lib::http::ResponseWriter* dest) = 0;
  // Compresses p; the count is p's size unless an error came.
  virtual lib::async::Task<lib::Result<std::size_t>> Write(std::span<const char> p) = 0;
};

// Implemented by encoder modules: a content-coding token and a way to make
// encoders for it.
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::string_view AcceptEncoding() const = 0;
  virtual std::unique_ptr<Encoder> NewEncoder() const = 0;
};

// Implemented by precompressed-file modules: the content-coding token and the
// file-name suffix of files already compressed with it (".gz").
class Precompressed {
 public:
  virtual ~Precompressed() = default;
  virtual std::string_view AcceptEncoding() const = 0;
  virtual std::string_view Suffix() const = 0;
};

// The content codings the request accepts (Accept-Encoding), best first:
// higher quality first; on (nearly) equal quality, earlier in
// preferredOrder first; otherwise in the client's order. Codings with
// quality 0 are left out; a WebSocket handshake keeps only "identity".
// Fills out, cleared first (its room is kept for the next call).
void AcceptedEncodings(const lib::http::Request& r, std::span<const std::string> preferredOrder,
                       std::vector<std::string>& out);

// Whether a content type is an event stream ("text/event-stream", any case,
// optionally followed by parameters).
bool isSSE(std::string_view content_type);

// The read buffer of ReadFrom while it copies a body into an encoder.
inline constexpr std::size_t kCopyBufferSize = 32 * 1024;
using copyBuffer = std::array<char, kCopyBufferSize>;

class Encode final : public Module,
                     public Provisioner,
                     public Validator,
                     public MiddlewareHandler,
                     public ferniconfig::voviridod::Unmarshaler {
 public:
  lib::json::RawJSONMap EncodingsRaw;  // "encodings": http.encoders modules by name
  std::vector<std::string> Prefer;     // "prefer"
  int64_t MinLength = 0;               // "minimum_length"; 0: 512
  std::optional<ResponseMatcher> Matcher;  // "match"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  // The encode directive's block (and its line after the name).
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // The pool of a coding token and the token as the pool keeps it; nullptr
  // when no encoder gives that token.
  syncPool<Encoder>* pool(std::string_view token, std::string_view* key = nullptr) const;
  lib::Error addEncoding(const std::shared_ptr<Module>& module);
  syncPool<copyBuffer>& copyBuffers() const { return *copyBuffers_; }

 private:
  std::map<std::string, std::unique_ptr<syncPool<Encoder>>, std::less<>> writerPools;
  std::vector<std::shared_ptr<Module>> encoders_;  // keeps the pools' makers alive
  std::unique_ptr<syncPool<copyBuffer>> copyBuffers_;
};
FERNI_JSON_FIELDS(Encode, (EncodingsRaw, "encodings", omitempty, module("http.encoders")),
                  (Prefer, "prefer", omitempty), (MinLength, "minimum_length", omitempty),
                  (Matcher, "match", omitempty));

// The writer the handler puts around the response: decides at the header
// whether to encode, then routes the body through the encoder.
class responseWriter final : public ResponseWriterWrapper, public lib::http::Flusher {
 public:
  responseWriter(lib::http::ResponseWriter& w, std::string_view encodingName, const Encode& config, bool isConnect)
      : ResponseWriterWrapper(w), encodingName_(encodingName), config_(config), isConnect_(isConnect) {}
  ~responseWriter() override;
  responseWriter(const responseWriter&) = delete;
  responseWriter& operator=(const responseWriter&) = delete;

  lib::async::Task<lib::Error> WriteHeader(int status) override;
  lib::async::Task<lib::Error> Write(std::span<const char> p) override;
  lib::async::Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override;
  lib::async::Task<lib::Error> Flush() override { return FlushError(); }
  lib::async::Task<lib::Error> FlushError();
  lib::async::Task<lib::Error> Close();

  void disable() { disabled_ = true; }

 private:
  void init();
  lib::async::Task<lib::Error> writeStatusNow();
  void setContentTypeFromSniff(std::span<const char> p);

  std::string_view encodingName_;
  const Encode& config_;
  std::unique_ptr<Encoder> w_enc_;
  syncPool<Encoder>* pool_ = nullptr;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
  bool wroteBody_ = false;
  bool incremental_ = false;
  bool isConnect_ = false;
  bool disabled_ = false;
};

}  // namespace ferni::fernihttp::encode
