// Files that TLS session secrets are logged to, in the NSS key log format,
// for decrypting captured traffic. Shared process-wide by absolute path, so
// that configurations naming the same file write to one open file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ferni/context.h"
#include "ferni/usagepool.h"
#include "lib/base/unique_fd.h"

namespace ferni::fernitls {

class SecretsLogWriter final : public Destructor {
 public:
  explicit SecretsLogWriter(lib::UniqueFd fd) : fd_(std::move(fd)) {}

  // Appends one line (the TLS stack gives it without its line break).
  void WriteLine(std::string_view line) const;
  // Closes the file; a writer without one fails with "invalid argument".
  Error Destruct() override;

 private:
  lib::UniqueFd fd_;
};

// The writer for the file at an absolute path, opened for appending (and
// created with mode 0600) on first use; released when ctx's generation is
// unloaded. A file that every user may read is refused: the secrets unlock
// every recorded connection.
lib::Result<std::shared_ptr<SecretsLogWriter>> openSecretsLog(Context& ctx, const std::string& abs_path);

// The pool the writers live in.
UsagePool& secretsLogPool();

}  // namespace ferni::fernitls
