#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/unique_fd.h"
#include "modules/fernitls/loaders.h"
#include "modules/fernitls/pem_bundle.h"

namespace ferni::fernitls {

FERNI_REGISTER_MODULE(FolderLoader);

namespace {

// The whole content of an open file, bounded.
lib::Result<std::string> readOpenFile(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", path);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxPEMFileSize) return lib::SysError("read", path, EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Walks one directory tree below an open root, entries of each directory in
// lexical order, without following links to directories. Files are opened
// relative to their directory; a link is read only when it resolves to a
// file inside the root.
class FolderWalk {
 public:
  FolderWalk(std::string root_path, std::vector<Certificate>& out)
      : root_path_(std::move(root_path)), out_(out), real_root_(realPath(root_path_)) {}

  Error walk(int dir_fd, const std::string& rel) {
    const std::string dir_path = rel.empty() ? root_path_ : lib::PathJoin(root_path_, rel);
    std::vector<std::string> names;
    {
      const int listing_fd = ::dup(dir_fd);
      DIR* dir = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
      if (!dir) {
        if (listing_fd >= 0) ::close(listing_fd);
        return lib::Errorf("unable to traverse into path: %s", dir_path);
      }
      while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lib::Errorf("unable to traverse into path: %s", lib::PathJoin(root_path_, entry_rel));
      if (S_ISDIR(st.st_mode)) {
        lib::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return lib::Errorf("unable to traverse into path: %s", lib::PathJoin(root_path_, entry_rel));
        if (Error err = walk(sub.get(), entry_rel)) return err;
        continue;
      }
      if (!lib::HasSuffix(lib::ToLowerASCII(name), ".pem")) continue;
      if (Error err = load(dir_fd, name, entry_rel, S_ISLNK(st.st_mode))) return err;
    }
    return {};
  }

 private:
  Error load(int dir_fd, const std::string& name, const std::string& rel, bool is_link) {
    const std::string path = lib::PathJoin(root_path_, rel);
    lib::UniqueFd fd;
    if (is_link) {
      const std::string target = realPath(path);
      if (target.empty()) return lib::SysErrorFromErrno("open", path);
      if (real_root_.empty() || !lib::HasPrefix(target, real_root_ + "/"))
        return lib::Errorf("openat %s: path escapes from parent", rel);
      fd = lib::UniqueFd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    } else {
      fd = lib::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0) return lib::SysErrorFromErrno("open", path);
    lib::Result<std::string> bundle = readOpenFile(fd.get(), path);
    if (!bundle) return bundle.error();
    lib::Result<std::shared_ptr<const lib::tls::CertifiedKey>> made = tlsCertFromCertAndKeyPEMBundle(*bundle);
    if (!made) return lib::Errorf("%s: %w", path, made.error());
    out_.push_back(Certificate{std::move(*made), {}});
    return {};
  }

  const std::string root_path_;
  std::vector<Certificate>& out_;
  const std::string real_root_;
};

}  // namespace

ModuleInfo FolderLoader::FerniModule() const { return MakeModuleInfo<FolderLoader>("tls.certificates.load_folders"); }

Error FolderLoader::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, folders); }

void FolderLoader::MarshalJSON(std::string& out) const {
  if (lib::Result<std::string> text = lib::json::Marshal(folders)) out += *text;
}

Error FolderLoader::Provision(Context& ctx) {
  const std::shared_ptr<Replacer> repl = loaderReplacer(ctx);
  for (std::string& folder : folders) folder = repl->ReplaceKnown(folder, "");
  return {};
}

lib::Result<std::vector<Certificate>> FolderLoader::LoadCertificates() {
  std::vector<Certificate> certs;
  for (const std::string& folder : folders) {
    lib::UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return lib::Errorf("unable to open root directory %s: %w", folder, lib::SysErrorFromErrno("open", folder));
    FolderWalk walk(folder, certs);
    if (Error err = walk.walk(root.get(), "")) return lib::Errorf("walking certificates directory %s: %w", folder, err);
  }
  return certs;
}

}  // namespace ferni::fernitls
