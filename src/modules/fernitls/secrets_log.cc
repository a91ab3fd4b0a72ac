#include "modules/fernitls/secrets_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "lib/base/format.h"

namespace ferni::fernitls {

UsagePool& secretsLogPool() {
  static UsagePool* pool = new UsagePool;
  return *pool;
}

void SecretsLogWriter::WriteLine(std::string_view line) const {
  if (fd_.get() < 0) return;
  // One write per line: appends from many handshakes do not interleave.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd_.get(), buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Error SecretsLogWriter::Destruct() {
  if (fd_.get() < 0) return Error("invalid argument");
  if (fd_.close() != 0) return lib::SysErrorFromErrno("close");
  return {};
}

lib::Result<std::shared_ptr<SecretsLogWriter>> openSecretsLog(Context& ctx, const std::string& abs_path) {
  UsagePool::Loaded loaded = secretsLogPool().LoadOrNew(abs_path, [&]() -> lib::Result<std::shared_ptr<Destructor>> {
    lib::UniqueFd fd(::open(abs_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return lib::SysErrorFromErrno("open", abs_path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return lib::SysErrorFromErrno("stat", abs_path);
    if (st.st_mode & S_IROTH)
      return lib::Errorf("refusing to log TLS secrets to %s: every user may read it (mode %04o); remove that permission first",
                         abs_path, static_cast<unsigned>(st.st_mode & 07777));
    return std::shared_ptr<Destructor>(std::make_shared<SecretsLogWriter>(std::move(fd)));
  });
  if (loaded.err) return loaded.err;
  ctx.OnCancel([abs_path] { secretsLogPool().Delete(abs_path); });
  return std::static_pointer_cast<SecretsLogWriter>(loaded.value);
}

}  // namespace ferni::fernitls
