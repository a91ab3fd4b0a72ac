/*
 * Answers the admin endpoint's debug routes with reports on the running process, gathered anew for
 * each request from /proc, the C library and the async runtime. debugRoutes() pairs each path with
 * a serve function through answered(); that function builds its whole report as a string and then
 * sends it through writeText() or writeJSON(). Failures are written as responses on the spot by
 * writeFailure(), so the router gets no error from these routes. The builders that return JSON
 * text serve both their own route and the combined "/debug/vars" object.
 */
#include "ferni/admin_debug.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ferni/admin.h"
#include "ferni/process_runtime.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/http/body.h"
#include "lib/http/status.h"
#include "lib/json/encode.h"

namespace ferni {

namespace http = lib::http;
using lib::async::Task;

namespace {

// serveIndex() cuts this many characters off the path without a check, so it must stay equal to
// the pattern that debugRoutes() registers for it; substr() throws on a path shorter than the
// prefix.
constexpr std::string_view kPrefix = "/debug/pprof/";
// 1 MiB, given to every read of a /proc file here.
constexpr size_t kMaxProcFile = 1 << 20;
constexpr int64_t kMaxSymbolRequest = 1 << 20;

// body is only a view, so the caller must keep its bytes until the task is done; a temporary
// inside the co_await expression lives long enough. A failed write is dropped, since the response
// has already begun and there is no other way to tell the client.
Task<void> writeText(http::ResponseWriter& w, std::string_view content_type, std::string_view body) {
  w.Header().Set("Content-Type", content_type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.WriteString(body);
}

// Takes the string by value so the task owns it while the write is pending, and ends it with a
// newline; the builders return their JSON without one.
Task<void> writeJSON(http::ResponseWriter& w, std::string body) {
  body += '\n';
  co_await writeText(w, "application/json; charset=utf-8", body);
}

Task<void> writeFailure(http::ResponseWriter& w, int status, std::string message) {
  APIError err;
  err.http_status = status;
  err.message = std::move(message);
  (void)co_await writeAPIError(w, err);
}

// The arguments the process was started with.
std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  // An unreadable file gives an empty list, not an error.
  Result<std::string> raw = lib::ReadFile("/proc/self/cmdline", kMaxProcFile);
  if (!raw) return args;
  std::string_view rest = *raw;
  // Each argument ends with a NUL: "ferni\0run\0" yields "ferni" with end at 5, then "run", and
  // then nothing is left. Two NULs in a row yield an empty argument, and a last piece without a
  // NUL is kept.
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// A JSON object written member by member.
class JSONObject {
 public:
  JSONObject() { out_ = "{"; }
  // raw_value must already be valid JSON, as it is copied unquoted and unescaped; this is how
  // nested objects and arrays are put in. Only the key is escaped. A length above 1 means that a
  // member follows the opening brace, so a comma is due.
  JSONObject& add(std::string_view key, std::string_view raw_value) {
    if (out_.size() > 1) out_ += ',';
    lib::json::AppendString(out_, key);
    out_ += ':';
    out_ += raw_value;
    return *this;
  }
  JSONObject& add(std::string_view key, int64_t v) { return add(key, std::string_view(std::to_string(v))); }
  JSONObject& add(std::string_view key, double v) { return add(key, std::string_view(lib::FormatFloat(v, 'g', -1))); }
  // Closes the object and moves the text out, so nothing may be added afterwards.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::string jsonStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ',';
    lib::json::AppendString(out, items[i]);
  }
  return out + "]";
}

// The runtime's loops and workers.
std::string runtimeJSON() {
  lib::async::Runtime& rt = ProcessRuntime();
  return JSONObject()
      .add("event_loops", static_cast<int64_t>(rt.LoopCount()))
      .add("blocking_threads", static_cast<int64_t>(rt.Blocking().Threads()))
      .add("background_tasks", static_cast<int64_t>(rt.Tasks().Running()))
      .done();
}

// One "Name:   value kB" line of /proc/self/status, in bytes (or as a count
// without the unit); -1 when absent.
int64_t statusValue(std::string_view status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? status.size() : end + 1;
    lib::CutResult cut = lib::Cut(line, ":");
    // The whole name before the colon has to match, so a longer name that starts the same way is
    // passed over.
    if (!cut.found || cut.before != name) continue;
    std::vector<std::string_view> fields = lib::Fields(cut.after);
    if (fields.empty()) return -1;
    Result<int64_t> n = lib::ParseInt(fields[0], 10, 64);
    if (!n) return -1;
    // "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152, while "Threads: 8" has no unit and gives 8. A
    // matching line without a readable number gives -1, like a missing one.
    return fields.size() > 1 && fields[1] == "kB" ? *n * 1024 : *n;
  }
  return -1;
}

// Returns -1 when the directory cannot be opened. With descriptors 0, 1 and 2 open, the stream
// itself adds one, so four entries are counted and 3 is returned.
int64_t openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') n++;
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

// 2 s and 500000 us give 2.5.
double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Memory, threads, descriptors and CPU time of the process.
std::string processJSON() {
  // If the file cannot be read, the empty text makes every value looked up in it -1, and the rest
  // of the report is still produced.
  std::string status = lib::ReadFile("/proc/self/status", kMaxProcFile).valueOr("");
  // Zeroed first, because the result of getrusage() is not checked: after a failure the times and
  // counts read as 0.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return JSONObject()
      .add("pid", static_cast<int64_t>(getpid()))
      .add("threads", statusValue(status, "Threads"))
      .add("rss_bytes", statusValue(status, "VmRSS"))
      .add("peak_rss_bytes", statusValue(status, "VmHWM"))
      .add("virtual_bytes", statusValue(status, "VmSize"))
      .add("open_fds", openFds())
      .add("cpu_user_seconds", seconds(usage.ru_utime))
      .add("cpu_system_seconds", seconds(usage.ru_stime))
      .add("major_page_faults", static_cast<int64_t>(usage.ru_majflt))
      .add("voluntary_context_switches", static_cast<int64_t>(usage.ru_nvcsw))
      .add("involuntary_context_switches", static_cast<int64_t>(usage.ru_nivcsw))
      .done();
}

// The allocator's totals over all its arenas.
std::string mallocJSON() {
  struct mallinfo2 mi = mallinfo2();
  // The cast is needed to choose an add() overload: a size_t converts equally well to int64_t and
  // to double, so passing it directly would be ambiguous.
  auto n = [](size_t v) { return static_cast<int64_t>(v); };
  return JSONObject()
      .add("arena_bytes", n(mi.arena))
      .add("mmap_bytes", n(mi.hblkhd))
      .add("mmap_chunks", n(mi.hblks))
      .add("in_use_bytes", n(mi.uordblks))
      .add("free_bytes", n(mi.fordblks))
      .add("free_chunks", n(mi.ordblks))
      .add("fastbin_free_bytes", n(mi.fsmblks))
      .add("releasable_bytes", n(mi.keepcost))
      .done();
}

// The allocator's own detailed report, per arena (XML).
std::string mallocReport() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return {};
  // The first argument is an options word that must be 0.
  malloc_info(0, f);
  // Closing has to come before buf and len are used: a memory stream brings them up to date only
  // on a flush or close. The buffer then belongs to this function, which copies it and frees it.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// One line per thread: id, state, CPU seconds (user, system), name.
std::string threadsReport() {
  // CPU times in the stat files are counted in clock ticks; with 100 ticks per second, 250 ticks
  // print as 2.50.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string out = "tid\tstate\tuser_s\tsystem_s\tname\n";
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    Result<std::string> stat = lib::ReadFile(lib::Sprintf("/proc/self/task/%s/stat", e->d_name), kMaxProcFile);
    // A thread may end between the directory listing and this read; it is then left out of the
    // report.
    if (!stat) continue;
    // "tid (name) state ..."; the name may hold spaces and parentheses.
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::vector<std::string_view> fields = lib::Fields(std::string_view(*stat).substr(close + 1));
    // The split starts after the name, so index 0 is the state, the third field of the stat line.
    // User and system time, its 14th and 15th fields, are therefore at 11 and 12, which takes at
    // least 13 fields.
    if (fields.size() < 13) continue;
    auto cpu = [&](std::string_view v) { return static_cast<double>(lib::ParseInt(v, 10, 64).valueOr(0)) / ticks; };
    out += lib::Sprintf("%s\t%s\t%.2f\t%.2f\t%s\n", e->d_name, fields[0], cpu(fields[11]), cpu(fields[12]),
                        std::string_view(*stat).substr(open + 1, close - open - 1));
  }
  closedir(dir);
  return out;
}

// Written by hand, so a report added to serveIndex() or debugRoutes() has to be added here too.
constexpr std::string_view kIndex =
    "Diagnostics of this process:\n"
    "\n"
    "  cmdline   the command line, arguments separated by NUL bytes\n"
    "  malloc    the allocator's report per arena (XML)\n"
    "  process   memory, threads, descriptors and CPU time (JSON)\n"
    "  runtime   event loops, blocking threads and background tasks (JSON)\n"
    "  symbol    names of code addresses: num_symbols, then one \"0xADDR name\" line each\n"
    "            (addresses joined by '+', in the query or a POST body)\n"
    "  threads   every thread with its state, CPU seconds and name\n"
    "\n"
    "/debug/vars gives cmdline, malloc, process and runtime as one JSON object.\n"
    "CPU profiles and execution traces are not available.\n";

// "/debug/pprof/" and the reports below it.
Task<void> serveIndex(http::ResponseWriter& w, http::Request& r) {
  // Names with a route of their own, such as "cmdline" and "symbol", are not handled in this
  // chain; without those routes they would end in the 404 below.
  std::string_view name = std::string_view(r.url.path).substr(kPrefix.size());
  if (name.empty()) {
    co_await writeText(w, "text/plain; charset=utf-8", kIndex);
  } else if (name == "runtime") {
    co_await writeJSON(w, runtimeJSON());
  } else if (name == "process") {
    co_await writeJSON(w, processJSON());
  } else if (name == "threads") {
    co_await writeText(w, "text/plain; charset=utf-8", threadsReport());
  } else if (name == "malloc") {
    co_await writeText(w, "application/xml", mallocReport());
  } else {
    co_await writeFailure(w, http::kStatusNotFound, lib::Sprintf("unknown profile: %s", name));
  }
}

// The separator is given with its length, because a view made from the bare literal would stop at
// the NUL and be empty, running the arguments together.
Task<void> serveCmdline(http::ResponseWriter& w, http::Request&) {
  co_await writeText(w, "text/plain; charset=utf-8", lib::Join(commandLine(), std::string_view("\0", 1)));
}

// The name of the function at a code address, or "" when none is known.
std::string symbolAt(uintptr_t pc) {
  Dl_info info{};
  // dladdr() can succeed with a null symbol name when the address lies in a loaded object but
  // matches no symbol it knows, so both are checked.
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // A name that is not a mangled C++ one, such as that of a C function, fails to demangle and is
  // returned as it is. The demangled text is allocated with malloc() and so released with free(),
  // which accepts the null of a failure.
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

Task<void> serveSymbol(http::ResponseWriter& w, http::Request& r) {
  // The raw query is used because "+" separates the addresses here, while form decoding would turn
  // it into a space.
  std::string query = r.url.raw_query;
  if (r.method == "POST") {
    // For a POST the body replaces the query; the two are not combined.
    query.clear();
    if (lib::Error err = co_await http::ReadAll(*r.body, query, kMaxSymbolRequest)) {
      co_await writeFailure(w, http::kStatusBadRequest, lib::Sprintf("reading request body: %v", err));
      co_return;
    }
  }
  // A fixed first line, not a count: it is written before any lookup and stays 1 however many
  // names follow.
  std::string out = "num_symbols: 1\n";
  for (std::string_view word : lib::Split(query, "+")) {
    Result<uint64_t> pc = lib::ParseUint(lib::TrimSpace(word), 0, 64);
    // Words that are not numbers, and zero, are skipped without an error, as are addresses with no
    // known name. The answer can thus have fewer lines than the request had addresses, and each
    // line repeats its address so that the client can match them.
    if (!pc || *pc == 0) continue;
    std::string name = symbolAt(static_cast<uintptr_t>(*pc));
    if (!name.empty()) out += lib::Sprintf("%#x %s\n", *pc, name);
  }
  co_await writeText(w, "text/plain; charset=utf-8", out);
}

// The message is held by value because the lambdas in debugRoutes() merely return this task; they
// have finished by the time it runs on.
Task<void> serveUnavailable(http::ResponseWriter& w, std::string message) {
  co_await writeFailure(w, http::kStatusNotImplemented, std::move(message));
}

// Here the command line is a JSON array of strings, unlike its own route, which joins the
// arguments with NULs.
Task<void> serveVars(http::ResponseWriter& w, http::Request&) {
  co_await writeJSON(w, JSONObject()
                            .add("cmdline", jsonStrings(commandLine()))
                            .add("malloc", mallocJSON())
                            .add("process", processJSON())
                            .add("runtime", runtimeJSON())
                            .done());
}

// A route that answers its failures itself, so never returns an error.
AdminRoute answered(std::string pattern, Task<void> (*serve)(http::ResponseWriter&, http::Request&)) {
  // serve is a plain function pointer, so only functions and lambdas without captures can be
  // passed. The inner coroutine reads it from its closure, so the handler object has to outlive
  // each request it is serving.
  return AdminRoute{std::move(pattern),
                    std::make_shared<HandlerFunc>([serve](http::ResponseWriter& w, http::Request& r) -> Task<Error> {
                      co_await serve(w, r);
                      co_return Error{};
                    })};
}

}  // namespace

// The profile and trace paths are registered although nothing can be recorded, so clients get 501
// with a reason instead of the 404 for an unknown profile.
std::vector<AdminRoute> debugRoutes() {
  std::vector<AdminRoute> routes;
  routes.push_back(answered("/debug/pprof/", serveIndex));
  routes.push_back(answered("/debug/pprof/cmdline", serveCmdline));
  routes.push_back(answered("/debug/pprof/profile", [](http::ResponseWriter& w, http::Request&) {
    return serveUnavailable(w, "CPU profiles are not available in this server");
  }));
  routes.push_back(answered("/debug/pprof/symbol", serveSymbol));
  routes.push_back(answered("/debug/pprof/trace", [](http::ResponseWriter& w, http::Request&) {
    return serveUnavailable(w, "execution traces are not available in this server");
  }));
  routes.push_back(answered("/debug/vars", serveVars));
  return routes;
}

}  // namespace ferni
