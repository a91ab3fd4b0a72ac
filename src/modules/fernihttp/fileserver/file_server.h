// The static file server "http.handlers.file_server": maps the request path
// onto a directory tree of a named file system and serves the file found
// there, a directory's index file or a precompressed sidecar of the file.
// Conditional requests, ranges, HEAD and the (zero-copy) body transfer are
// the HTTP layer's content serving.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferni/filesystems.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/encode/encode.h"
#include "modules/fernihttp/fileserver/browse.h"
#include "modules/fernihttp/fileserver/hide.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/response_recorder.h"
#include "modules/fernihttp/weak_string.h"

namespace ferni::fernihttp::fileserver {

class FileServer final : public Module,
                         public Provisioner,
                         public MiddlewareHandler,
                         public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string fs;                     // "fs": file-system name; placeholders per request
  std::string root;                   // "root": site root; placeholders per request
  std::vector<std::string> hide;      // "hide"
  std::optional<std::vector<std::string>> index_names;  // "index_names"; absent: index.html, index.txt
  std::optional<Browse> browse;       // "browse"
  std::optional<bool> canonical_uris;  // "canonical_uris"; absent: true
  WeakString status_code;             // "status_code"
  bool pass_thru = false;             // "pass_thru"
  lib::json::RawJSONMap precompressed_raw;  // "precompressed": http.precompressed modules by name
  std::vector<std::string> precompressed_order;  // "precompressed_order"
  std::optional<std::vector<std::string>> etag_file_extensions;  // "etag_file_extensions"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   file_server [<matcher>] [browse] { fs, root, hide, index, browse, status, pass_thru,
  //                                      precompressed, etag_file_extensions, disable_canonical_uris }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  // After the block: hides the site's own configuration files (their
  // distinct names, sorted).
  void FinalizeUnmarshalVoviridod(const std::vector<std::string>& config_files);

 private:
  struct Plan;
  // The synchronous part of a request: everything up to what is written.
  void resolve(lib::http::ResponseWriter& w, lib::http::Request& r, Plan& p) const;
  bool resolveFileSystem(std::string_view name, const lib::fs::FS*& out,
                         std::shared_ptr<const lib::fs::FS>& hold) const;
  bool choosePrecompressed(lib::http::ResponseWriter& w, lib::http::Request& r, Plan& p) const;
  lib::async::Task<lib::Error> notFound(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) const;

  struct Precompressor {
    std::string token;
    const encode::Precompressed* module;
    bool token_checked = false;  // fit for the wire as it is
  };
  std::vector<Precompressor> precompressors_;
  std::vector<std::shared_ptr<Module>> precompressed_modules_;  // keeps precompressors_ alive
  std::shared_ptr<FileSystemMap> file_systems_;
  lib::log::Logger logger_;
  HideList hide_list_;
  // The configured root is fixed and needs no cleaning when joined.
  bool root_plain_ = false;
  // What requests learn once and share: the default file system, taken at
  // the first request that uses it (every file system of the configuration
  // is registered by then), and whether the empty root was reported.
  struct Shared {
    DefaultFileSystemOnce default_fs;
    std::atomic<bool> warned_empty_root{false};
  };
  std::shared_ptr<Shared> shared_;
};
FERNI_JSON_FIELDS(FileServer, (fs, "fs", omitempty), (root, "root", omitempty), (hide, "hide", omitempty),
                  (index_names, "index_names", omitempty), (browse, "browse", omitempty),
                  (canonical_uris, "canonical_uris", omitempty), (status_code, "status_code", omitempty),
                  (pass_thru, "pass_thru", omitempty),
                  (precompressed_raw, "precompressed", omitempty, module("http.precompressed")),
                  (precompressed_order, "precompressed_order", omitempty),
                  (etag_file_extensions, "etag_file_extensions", omitempty));

// Writes a fixed status whatever status it is given; the rest passes.
class StatusOverrideResponseWriter final : public ResponseWriterWrapper {
 public:
  StatusOverrideResponseWriter(lib::http::ResponseWriter& w, int code) : ResponseWriterWrapper(w), code_(code) {}
  lib::async::Task<lib::Error> WriteHeader(int) override { return w_->WriteHeader(code_); }
  std::optional<lib::Error> WriteHeaderNow(int) override { return w_->WriteHeaderNow(code_); }
  std::optional<lib::Result<int64_t>> ReadFromNow(lib::http::Reader& src) override { return passReadFromNow(src); }
  std::optional<lib::Error> WriteNow(std::span<const char> data) override { return passWriteNow(data); }

 private:
  int code_;
};

// The last element of a "/" path as the canonical redirects compare them:
// trailing slashes dropped, "." for an empty path, "/" for "/".
std::string_view lastPathElement(std::string_view path);

// The media type of an extension (".html"), from a per-thread cache of the
// HTTP layer's table; empty when unknown. Checked once, as it is cached.
struct CachedType {
  std::string value;
  bool checked = false;  // fit for the wire
};
const CachedType& cachedTypeByExtension(std::string_view ext);

}  // namespace ferni::fernihttp::fileserver
