/*
 * Answers requests with files from a file system. Provisioning settles defaults, the hide list and
 * the precompressed encodings; after that, a request first runs through a synchronous resolve step
 * that fills a Plan with an outcome, an open file and header decisions. ServeHTTP then acts on
 * that plan: it passes on, fails, redirects, lists a directory or sends content. Response headers
 * such as Etag, Vary and Content-Type are already set while resolving, so the order of steps there
 * matters. The plan holds views into its own strings and into open files, so it must stay in place
 * until the answer is done.
 */
#include "modules/fernihttp/fileserver/file_server.h"

#include <array>
#include <cstdint>

#include "ferni/context.h"
#include "ferni/dirs.h"
#include "ferni/placeholder_value.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/http/decimal.h"
#include "lib/http/mime.h"
#include "lib/http/redirect.h"
#include "lib/http/serve_content.h"
#include "lib/http/status.h"
#include "modules/fernihttp/fileserver/etag.h"
#include "modules/fernihttp/fileserver/open_file.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/matchers/path_normalize.h"
#include "modules/fernihttp/paths.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::fileserver {

namespace {

namespace log = lib::log;

constexpr std::string_view kAcceptEncoding = "Accept-Encoding";

// Placeholders are looked up in this when a request carries no replacer.
const Replacer& noValues() {
  // Built once and shared, so a request without a replacer costs no construction.
  static const Replacer r{kEmptyReplacer};
  return r;
}

// The answer to a failure to reach a file: 503 tells the client to come back.
lib::Error fileFailure(lib::http::ResponseWriter& w, const lib::Error& mapped, FileErrorKind kind) {
  switch (kind) {
    case FileErrorKind::kPermission:
      return Error(403, mapped);
    case FileErrorKind::kInvalid:
      return Error(400, mapped);
    default: {
      // The random part spreads the returns of clients that failed together, so they do not all
      // retry at the same moment.
      const uint64_t backoff = 2 + lib::FastRandN(3);
      w.Header().Set("Retry-After", std::to_string(backoff));
      return Error(503, mapped);
    }
  }
}

}  // namespace

FERNI_REGISTER_MODULE(FileServer);

// What resolving a request decided.
struct FileServer::Plan {
  enum class Outcome { kServe, kNotFound, kFail, kRedirect, kBrowse };
  // Every early return in resolve sets this itself; the default also lets resolve tell a failed
  // sidecar search, which sets kFail, from one that found nothing.
  Outcome what = Outcome::kNotFound;
  lib::Error err;
  const lib::fs::FS* fsys = nullptr;  // the default one, or fsys_hold's
  // Keeps a named file system alive while the answer is being sent; it stays empty for the default
  // one, which the server itself holds.
  std::shared_ptr<const lib::fs::FS> fsys_hold;
  // May point into root_scratch of this same object, so moving or copying a filled plan could
  // leave the view pointing at the old one.
  std::string_view root;  // in root_scratch, or the configured root itself
  std::string root_scratch;
  std::string filename;
  std::string location;  // kRedirect
  OpenedFile file;       // the file, or the sidecar chosen in its place
  OpenedFile original;   // a cached file a sidecar replaced, for its header values
  FileStat info;         // the uncompressed file's
  std::string_view etag;  // in etag_own or in the open file's header values
  std::string etag_own;
  bool etag_made = false;  // by the server itself, so fit for the wire
  bool implicit_index = false;
  bool sidecar = false;
  int status = 0;  // the status override, 0: none
  lib::Time modtime;  // for Last-Modified and the conditions (zero: unknown)
  lib::http::Precondition judged = lib::http::Precondition::kProceed;
  std::vector<std::string> hide_scratch;
  const std::vector<std::string>* hidden = nullptr;

  // For tags from outside, a tag file or an earlier handler. Clearing etag_made sends them through
  // the header's checking setter.
  void setEtag(std::string tag) {
    etag_own = std::move(tag);
    etag = etag_own;
    etag_made = false;
  }
  // The tag made from f's information, ready-made when f is cached (the
  // view stays valid while the plan holds f).
  void etagOf(const OpenedFile& f, const FileStat& st) {
    if (const FileHeaderValues* hv = f.headerValues()) {
      etag = hv->etag;
    } else {
      setEtag(calculateEtag(st));
    }
    etag_made = true;
  }
};

// The result is a view into the argument. "/a/b/" gives "b", "///" gives "/", and an empty path
// gives ".".
std::string_view lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns a reference into a per-thread slot. Another extension that lands on the same slot
// overwrites it, so use the value before the next call on this thread.
const CachedType& cachedTypeByExtension(std::string_view ext) {
  // Direct-mapped, so bounded: extensions come from files that exist, but
  // sites may have many. A collision only looks the type up again.
  struct Slot {
    std::string ext;
    CachedType type;
    bool used = false;
  };
  constexpr std::size_t kSlots = 64;
  thread_local std::array<Slot, kSlots> slots;
  uint32_t h = 2166136261u;
  // FNV-1a over the bytes; the shift below folds higher bits into the low six that choose among 64
  // slots.
  for (const char c : ext) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  Slot& slot = slots[(h ^ (h >> 15)) % kSlots];
  // The used flag matters for files without an extension: an untouched slot also has an empty ext
  // and would otherwise pass for a hit with no type looked up.
  if (slot.used && slot.ext == ext) return slot.type;
  slot.ext.assign(ext);
  slot.type.value = lib::http::TypeByExtension(ext);
  // Validity is stored with the value, so repeated answers can skip the header check.
  slot.type.checked = lib::http::ValidHeaderFieldValue(slot.type.value);
  slot.used = true;
  return slot.type;
}

ModuleInfo FileServer::FerniModule() const { return MakeModuleInfo<FileServer>("http.handlers.file_server"); }

// Must finish before requests are served: resolve dereferences index_names without a test and
// relies on shared_ and the prepared hide list. An error leaves the remaining steps undone.
lib::Error FileServer::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  file_systems_ = ctx.FileSystems();
  shared_ = std::make_shared<Shared>();
  if (fs.empty()) fs = "{http.vars.fs}";
  if (root.empty()) {
    // A root that depends on the request cannot be judged here; resolve warns about an empty one
    // when it first meets it.
    root = "{http.vars.root}";
  } else if (root.find("{http.") == std::string::npos) {
    // A root made only of global placeholders is known now.
    std::string resolved = NewReplacer()->ReplaceAll(root, "");
    if (resolved.empty()) {
      logger_.Warn("no root configured; serving the working directory",
                   log::String("root", root), log::String("working_dir", processWorkingDir()));
    }
  }
  // Remembered so that resolve can tell the path join that the root needs no further inspection. A
  // root with a placeholder does not qualify, since its value may differ per request.
  root_plain_ = root.find('{') == std::string::npos && IsPlainRoot(root);
  // Only an absent list gets the defaults. A list configured as empty stays empty and turns the
  // index search off.
  if (!index_names) index_names = std::vector<std::string>{"index.html", "index.txt"};

  // Our own data directory, when relative, lies in the working directory:
  // never serve it.
  const std::string data_dir = AppDataDir();
  if (!data_dir.starts_with('/')) {
    std::string abs;
    absoluteInto(data_dir, processWorkingDir(), abs);
    hide.push_back(std::move(abs));
  }
  // Comes after the data directory is appended; provisioned earlier, the prepared list would lack
  // it.
  hide_list_.provision(hide);

  if (!precompressed_raw.empty()) {
    lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &FileServer::precompressed_raw);
    if (!loaded) return lib::Errorf("loading encoder modules: %v", loaded.error());
    for (const auto& [name, module] : loaded->map) {
      const auto* p = dynamic_cast<const encode::Precompressed*>(module.get());
      if (!p) return lib::Errorf("module %s is not precompressor", name);
      if (p->AcceptEncoding().empty()) return lib::Error("precompressor does not specify an Accept-Encoding value");
      if (p->Suffix().empty()) return lib::Error("precompressor does not specify a Suffix value");
      for (const Precompressor& existing : precompressors_) {
        // Tokens must be unique because choosePrecompressed looks a module up by token alone.
        if (existing.token == p->AcceptEncoding())
          return lib::Errorf("precompressor already added: %s", std::string(p->AcceptEncoding()));
      }
      precompressors_.push_back(
          {std::string(p->AcceptEncoding()), p, lib::http::ValidHeaderFieldValue(p->AcceptEncoding())});
      // The precompressor entry holds only a raw pointer, so the module is kept here for as long
      // as the server may use it.
      precompressed_modules_.push_back(module);
    }
  }

  if (browse) {
    if (lib::Error err = browse->validateSort()) return err;
  }
  return {};
}

// Returns false when no file system can be had. For a named one, out is valid only while hold
// lives; for the default, hold is left untouched.
bool FileServer::resolveFileSystem(std::string_view name, const lib::fs::FS*& out,
                                   std::shared_ptr<const lib::fs::FS>& hold) const {
  if (!file_systems_ || !shared_) return false;
  if (lib::TrimSpace(name).empty() || name == FileSystemMap::kDefaultKey) {
    // Held by this server: no shared count to touch from every loop.
    out = shared_->default_fs.Get(*file_systems_).get();
  } else {
    hold = file_systems_->Get(name);
    out = hold.get();
  }
  return out != nullptr;
}

namespace {

// The request's replacer, made only when a value needs one.
class LazyReplacer {
 public:
  explicit LazyReplacer(const lib::http::Request& r) : r_(r) {}
  Replacer* get() {
    // Kept apart from the pointer because null is a valid answer: a request without a replacer is
    // asked only once.
    if (!looked_) {
      repl_ = GetReplacer(r_);
      looked_ = true;
    }
    return repl_;
  }
  const Replacer& values() {
    Replacer* repl = get();
    return repl ? *repl : noValues();
  }
  std::string_view replaceAll(const std::string& input, std::string_view empty, std::string& scratch) {
    // Without a brace the input itself comes back, not a copy. resolve relies on that when it
    // compares data pointers to see whether the root is the configured one.
    if (input.find('{') == std::string::npos) return input;
    return values().ReplaceAll(input, empty, scratch);
  }

 private:
  const lib::http::Request& r_;
  Replacer* repl_ = nullptr;
  bool looked_ = false;
};

constexpr std::string_view kDefaultFsPlaceholder = "{http.vars.fs}";

// The name of the file system to serve from, as fs gives it for r.
std::string_view fileSystemName(const std::string& fs, const lib::http::Request& r, LazyReplacer& repl,
                                std::string& scratch) {
  // The usual configuration names the "fs" variable: with no replacer made
  // yet (so no values set on one), it is the variable itself.
  if (fs == kDefaultFsPlaceholder) {
    // Once a replacer exists, a value set on it could differ from the variable, so then the full
    // replacement below is used.
    RequestState* st = StateOf(r);
    if (st && !st->HasReplacer()) {
      // An unset variable leaves the name empty, which resolveFileSystem takes as the default file
      // system.
      scratch.clear();
      if (const PlaceholderValue* v = st->findVar("fs")) AppendToString(scratch, *v);
      return scratch;
    }
  }
  return repl.replaceAll(fs, "", scratch);
}

}  // namespace

// Fills the plan and sets headers but writes no body. It runs without suspending, and its checks
// go from the path alone to the file system, the file and then the headers, so a refused path
// costs no file access.
void FileServer::resolve(lib::http::ResponseWriter& w, lib::http::Request& r, Plan& p) const {
  using Outcome = Plan::Outcome;
  RequestState* st = StateOf(r);
  LazyReplacer repl(r);
  const std::string& path = r.url.path;

#ifdef _WIN32
  // Alternate data streams ("file.txt:stream") exist only there; elsewhere
  // ":" is an ordinary character of file names.
  if (path.find(':') != std::string::npos) {
    p.what = Outcome::kFail;
    p.err = Error(400, lib::Error("illegal ADS path"));
    return;
  }
#endif
  if (matchers::HasWindowsShortName(path)) {
    p.what = Outcome::kFail;
    p.err = Error(400, lib::Error("illegal short name"));
    return;
  }
  // A NUL byte names no file; it must not reach a redirect either.
  if (path.find('\0') != std::string::npos) {
    p.what = Outcome::kNotFound;
    return;
  }

  // The replacer is fetched only if the hide list has placeholders; the scratch lives in the plan
  // because hidden may point into it.
  p.hidden = &hide_list_.forRequest(hide_list_.hasPlaceholders() ? repl.get() : nullptr, p.hide_scratch);

  p.root = repl.replaceAll(root, ".", p.root_scratch);
  // A "." configured outright is intended and stays silent. The exchange lets a single request log
  // the warning, however many arrive together.
  if (p.root == "." && root.find('{') != std::string::npos &&
      !shared_->warned_empty_root.exchange(true, std::memory_order_relaxed)) {
    logger_.Warn("no root configured; serving the working directory", log::String("root", root),
                 log::String("working_dir", processWorkingDir()));
  }
  std::string fs_scratch;
  const std::string_view fs_name = fileSystemName(fs, r, repl, fs_scratch);
  if (!resolveFileSystem(fs_name, p.fsys, p.fsys_hold)) {
    p.what = Outcome::kFail;
    p.err = Error(404, lib::Error("filesystem not found"));
    return;
  }
  const lib::fs::FS& fsys = *p.fsys;

  // The last argument holds only if the root view is the configured string itself, not a replaced
  // copy in the scratch.
  p.filename = SanitizedPathJoin(p.root, path, root_plain_ && p.root.data() == root.data());
  // The trailing slash is dropped for opening, but the length test keeps a bare "/" from becoming
  // empty. The canonical check below reads the URL, so it still sees the slash.
  if (p.filename.size() > 1 && p.filename.back() == '/') p.filename.pop_back();
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("sanitized path join", log::String("site_root", p.root), log::String("fs", fs_name),
                  log::String("request_path", path), log::String("result", p.filename));
  }

  if (lib::Error err = openFile(fsys, p.filename, p.file, p.info)) {
    // The raw error may come from a path that runs through a file, so it is mapped before being
    // classified as missing, denied, invalid or other.
    const lib::Error mapped = mapDirOpenError(fsys, err, p.filename);
    const FileErrorKind kind = classifyFileError(mapped);
    if (kind == FileErrorKind::kNotExist) {
      if (logger_.Enabled(log::Level::kDebug))
        logger_.Debug("file not found", log::String("filename", p.filename), log::Err(mapped));
      p.what = Outcome::kNotFound;
      return;
    }
    p.what = Outcome::kFail;
    p.err = fileFailure(w, mapped, kind);
    return;
  }

  if (p.info.dir && !index_names->empty()) {
    std::string name_scratch;
    for (const std::string& index_name : *index_names) {
      const std::string_view name = repl.replaceAll(index_name, "", name_scratch);
      std::string candidate = SanitizedPathJoin(p.filename, name);
      // A hidden index file is passed over as if absent, so a later name can still be used.
      if (fileHidden(candidate, *p.hidden)) {
        if (logger_.Enabled(log::Level::kDebug))
          logger_.Debug("hiding index file", log::String("filename", candidate), log::Strings("files_to_hide", *p.hidden));
        continue;
      }
      OpenedFile index_file;
      FileStat index_info;
      // A failure of whatever kind just leads to the next name; if none opens, the path is handled
      // as a directory.
      if (openFile(fsys, candidate, index_file, index_info)) continue;
      // The directory's handle moves into index_file and is released at the end of this pass.
      p.file.swap(index_file);
      p.info = index_info;
      p.filename = std::move(candidate);
      p.implicit_index = true;
      if (logger_.Enabled(log::Level::kDebug)) logger_.Debug("located index file", log::String("filename", p.filename));
      break;
    }
  }

  if (p.info.dir) {
    if (logger_.Enabled(log::Level::kDebug)) {
      logger_.Debug("no index file in directory", log::String("path", p.filename),
                    log::Strings("index_filenames", *index_names));
    }
    // Neither outcome below reads through this handle; the listing is given the file system and
    // the name instead.
    p.file.close();
    // A hidden directory answers like a missing one, even when browsing is on.
    p.what = !browse || fileHidden(p.filename, *p.hidden) ? Outcome::kNotFound : Outcome::kBrowse;
    return;
  }

  if (fileHidden(p.filename, *p.hidden)) {
    if (logger_.Enabled(log::Level::kDebug))
      logger_.Debug("hiding file", log::String("filename", p.filename), log::Strings("files_to_hide", *p.hidden));
    p.what = Outcome::kNotFound;
    return;
  }

  if (canonical_uris.value_or(true)) {
    // The path as received, before any rewrite: only when the rewrite kept
    // the last element does a redirect make sense.
    const lib::http::URL& received = OriginalOf(st, r).url;
    const std::string& from = received.path;
    // (Unrewritten, the path is its own last element's match.)
    if (&from == &path || lastPathElement(from) == lastPathElement(path)) {
      // /docs answered by an index file goes to /docs/, so that relative links resolve inside the
      // directory; /a.txt/ goes to /a.txt.
      const bool add_slash = p.implicit_index && !from.ends_with('/');
      const bool drop_slash = !p.implicit_index && from.ends_with('/');
      if (add_slash || drop_slash) {
        // Taken in escaped form, because a decoded character such as '?' or '%' would change the
        // meaning of the Location header.
        std::string to = received.EscapedPath();
        if (add_slash) {
          to.push_back('/');
        } else if (to.ends_with('/')) {
          to.pop_back();
        }
        if (logger_.Enabled(log::Level::kDebug)) {
          logger_.Debug(add_slash ? "redirecting to canonical URI (adding trailing slash for directory"
                                  : "redirecting to canonical URI (removing trailing slash for file",
                        log::String("from_path", from), log::String("to_path", to));
        }
        // A Location beginning with "//" names a host, not a path. Skipping down to one slash
        // turns "//docs/" into "/docs/".
        size_t skip = 0;
        while (to.size() - skip >= 2 && to[skip] == '/' && to[skip + 1] == '/') ++skip;
        p.location.assign(to, skip);
        if (p.location.empty()) p.location = "/";
        if (!r.url.raw_query.empty()) {
          p.location.push_back('?');
          p.location += r.url.raw_query;
        }
        p.file.close();
        p.what = Outcome::kRedirect;
        return;
      }
    }
  }

  lib::http::Header& h = w.Header();
  // A tag set by an earlier handler wins over tag files and calculated tags, for the sidecar too.
  if (std::string_view given = h.Get("Etag"); !given.empty()) p.setEtag(std::string(given));
  // Set even when the plain file is sent, since a cache must know that another Accept-Encoding
  // could get a different body.
  if (!h.Has("Vary")) {
    h.AppendCheckedCanonical("Vary", kAcceptEncoding);
  } else if (!h.HasToken("Vary", kAcceptEncoding)) {
    h.Add("Vary", kAcceptEncoding);
  }

  if (!precompressors_.empty()) {
    p.sidecar = choosePrecompressed(w, r, p);
    // A false result alone is ambiguous: it also means that no sidecar fits, in which case the
    // plain file is served.
    if (p.what == Outcome::kFail) return;
  }
  if (!p.sidecar) {
    if (logger_.Enabled(log::Level::kDebug)) logger_.Debug("opening file", log::String("filename", p.filename));
    if (p.etag.empty() && etag_file_extensions) {
      lib::Result<std::string> tag = getEtagFromFile(fsys, p.filename, *etag_file_extensions);
      if (!tag) {
        p.what = Outcome::kFail;
        p.err = tag.error();
        return;
      }
      p.setEtag(std::move(*tag));
    }
    // Also reached when the tag file was missing or empty. The tag may still be empty afterwards,
    // if the file's time is unset; then no Etag is sent.
    if (p.etag.empty()) p.etagOf(p.file, p.info);
  }

  const lib::Error& chain_error = st ? st->handler_chain_error : lib::Error();
  // With an error in the handler chain the file serves as the error's body, so a failed POST may
  // get it too.
  if (r.method != "GET" && r.method != "HEAD" && !chain_error) {
    h.Set("Allow", "GET, HEAD");
    p.what = Outcome::kFail;
    p.err = Error(405);
    return;
  }

  if (!p.etag.empty()) {
    if (p.etag_made) {
      h.SetChecked("Etag", p.etag);
    } else {
      h.Set("Etag", p.etag);
    }
  }

  // The conditions are judged once, here: a 304 goes without the type, so
  // none is made for it.
  p.modtime = unsetModTime(p.info.mod_time) ? lib::Time() : p.info.mod_time;
  // The Etag header must be in place by now, because only the time is passed separately and the
  // tag can be found only in w.
  p.judged = lib::http::JudgePreconditions(w, r, p.modtime);
  if (p.judged != lib::http::Precondition::kNotModified && !h.Has("Content-Type")) {
    const CachedType& type = cachedTypeByExtension(lib::http::PathExt(p.filename));
    if (type.checked && !type.value.empty()) {
      h.AppendCheckedCanonical("Content-Type", type.value);
    } else if (!type.value.empty()) {
      h.Set("Content-Type", type.value);
    } else {
      // Present without a value: the content serving must not sniff.
      h.SetValues("Content-Type", {});
    }
  }

  // An error page carries the status of the error it reports, or 500 if that has none.
  if (chain_error) {
    const HandlerError* he = AsHandlerError(chain_error);
    p.status = he && he->status_code > 0 ? he->status_code : 500;
  }
  // A configured status comes last and so replaces one taken from the chain error. It may hold
  // placeholders, hence the parsing for each request.
  if (!status_code.empty()) {
    const std::string code = repl.values().ReplaceAll(status_code.String(), "");
    lib::Result<int64_t> n = lib::ParseInt(code, 10, 64);
    if (!n) {
      p.what = Outcome::kFail;
      p.err = Error(500, n.error());
      return;
    }
    // Only a status the protocol can carry; anything else is our failure.
    if (*n < 100 || *n > 999) {
      p.what = Outcome::kFail;
      p.err = Error(500, lib::Errorf("status code out of range: %d", *n));
      return;
    }
    p.status = static_cast<int>(*n);
  }
  p.what = Outcome::kServe;
}

// Returns true once a sidecar has taken the file's place in the plan. False means either none fits
// or, with the outcome set to kFail, that the request must end.
bool FileServer::choosePrecompressed(lib::http::ResponseWriter& w, lib::http::Request& r, Plan& p) const {
  if (!r.header.Has("Accept-Encoding")) return false;
  // Kept for its room: the usual list is a few short tokens.
  thread_local std::vector<std::string> accepted;
  // Reusing one list per thread works because nothing here suspends, so no other request can run
  // on this thread before the loop is done.
  encode::AcceptedEncodings(r, precompressed_order, accepted);
  for (const std::string& token : accepted) {
    const Precompressor* pc = nullptr;
    // At most one entry can match, as provisioning refuses a repeated token.
    for (const Precompressor& c : precompressors_) {
      if (c.token == token) pc = &c;
    }
    if (!pc) continue;
    const std::string_view suffix = pc->module->Suffix();
    std::string name;
    name.reserve(p.filename.size() + suffix.size());
    name += p.filename;
    name += suffix;
    // The sidecar's own name is checked, so hiding it falls back to the next encoding or the plain
    // file.
    if (fileHidden(name, *p.hidden)) continue;
    if (logger_.Enabled(log::Level::kDebug)) logger_.Debug("opening compressed sidecar file", log::String("filename", name));
    OpenedFile compressed;
    FileStat compressed_info;
    if (lib::Error err = openFile(*p.fsys, name, compressed, compressed_info)) {
      const lib::Error mapped = mapDirOpenError(*p.fsys, err, name);
      // A sidecar that is missing, denied or invalid is skipped, because the plain file can still
      // answer. Other failures may be passing trouble, so the client is told to retry.
      if (classifyFileError(mapped) == FileErrorKind::kOther) {
        logger_.Warn("opening precompressed file failed", log::String("filename", name), log::Err(mapped));
        p.what = Plan::Outcome::kFail;
        p.err = fileFailure(w, mapped, FileErrorKind::kOther);
        return false;
      }
      if (logger_.Enabled(log::Level::kDebug))
        logger_.Debug("precompressed file not accessible", log::String("filename", name), log::Err(mapped));
      continue;
    }
    if (compressed_info.dir) {
      if (logger_.Enabled(log::Level::kDebug)) {
        logger_.Debug("precompressed file not accessible", log::String("filename", name),
                      log::String("error", "is a directory"));
      }
      continue;
    }
    lib::http::Header& h = w.Header();
    // Set only after the sidecar is open and known not to be a directory; earlier, a skipped
    // candidate would leave its encoding on a plain answer.
    if (pc->token_checked) {
      h.SetChecked("Content-Encoding", token);
    } else {
      h.Set("Content-Encoding", token);
    }
    // A range answer may be shorter than the whole sidecar, so its length is left to the content
    // code.
    if (!r.header.Has("Range")) {
      char digits[24];
      h.SetChecked("Content-Length", lib::http::FormatDecimal(digits, compressed_info.size));
    }
    // The tag file is looked up beside the sidecar, not the plain file: the two bodies differ and
    // need different tags.
    if (p.etag.empty() && etag_file_extensions) {
      lib::Result<std::string> tag = getEtagFromFile(*p.fsys, name, *etag_file_extensions);
      if (!tag) {
        p.what = Plan::Outcome::kFail;
        p.err = tag.error();
        return false;
      }
      p.setEtag(std::move(*tag));
    }
    if (p.etag.empty()) p.etagOf(compressed, compressed_info);
    // The sidecar takes the file's place. A cached file stays open in the
    // cache anyway: holding it costs nothing and keeps its ready-made values.
    p.file.swap(compressed);
    // After the swap this holds the uncompressed file. An uncached one is released on return,
    // while p.info goes on describing the uncompressed file.
    if (compressed.headerValues()) p.original.swap(compressed);
    return true;
  }
  return false;
}

lib::async::Task<lib::Error> FileServer::notFound(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                  Handler& next) const {
  // With pass_thru set, a missing or hidden file is left to the next handler, whose result becomes
  // ours.
  if (pass_thru) co_return co_await next.ServeHTTP(w, r);
  co_return Error(404);
}

lib::async::Task<lib::Error> FileServer::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                   Handler& next) {
  // Lives in the coroutine's frame, so the views and the open file stay valid across the waits
  // below.
  Plan p;
  resolve(w, r, p);
  switch (p.what) {
    case Plan::Outcome::kNotFound:
      co_return co_await notFound(w, r, next);
    case Plan::Outcome::kFail:
      co_return p.err;
    case Plan::Outcome::kRedirect:
      (void)co_await lib::http::Redirect(w, r, p.location, lib::http::kStatusPermanentRedirect);
      co_return lib::Error();
    case Plan::Outcome::kBrowse:
      co_return co_await serveBrowse(BrowseRequest{*browse, *p.fsys, p.root, p.filename, *p.hidden, pass_thru, &logger_}, w, r, next);
    case Plan::Outcome::kServe:
      break;
  }
  const lib::Time& modtime = p.modtime;
  // A sidecar's own time is not the file's: the file's values serve.
  const FileHeaderValues* hv = p.sidecar ? p.original.headerValues() : p.file.headerValues();
  // Only cached files have a ready-made date. For others the content code gets modtime and can
  // form the header itself.
  if (hv && !hv->last_modified.empty()) {
    lib::http::Header& h = w.Header();
    if (!lib::http::DropsLastModified(p.judged, h) && !h.Has("Last-Modified"))
      h.AppendCheckedCanonical("Last-Modified", hv->last_modified);
  }
  // The uncompressed name even when a sidecar is sent, so the content code sees app.js and not the
  // name with the suffix.
  const std::string_view base = lastPathElement(p.filename);
  // Most answers need no wait: no coroutine of the content's own for them.
  lib::http::ContentPlan plan;
  // Hands over the verdict reached in resolve, so the type header and the answer rest on the same
  // judgement.
  plan.judged = p.judged;
  if (p.status > 0) {
    // The wrapper must outlive the wait in this block, since the content is written through it to
    // put the override in place of the usual status.
    StatusOverrideResponseWriter sw(w, p.status);
    if (!lib::http::StartContent(sw, r, base, modtime, *p.file.get(), plan))
      co_await lib::http::FinishContent(sw, r, *p.file.get(), plan);
  } else if (!lib::http::StartContent(w, r, base, modtime, *p.file.get(), plan)) {
    // Reached only when StartContent could not complete the answer at once; the plan carries over
    // what it had settled.
    co_await lib::http::FinishContent(w, r, *p.file.get(), plan);
  }
  co_return lib::Error();
}

}  // namespace ferni::fernihttp::fileserver
