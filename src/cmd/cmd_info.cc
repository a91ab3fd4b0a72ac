// version, build-info and list-modules.
#include <cstdio>

#include "cmd/module_records.h"
#include "cmd/utility_commands.h"
#include "ferni/build_info.h"
#include "ferni/modules.h"
#include "lib/base/format.h"
#include "lib/json/record.h"

namespace ferni::cmd {

namespace {

// One element of the array that list-modules --json prints.
struct JsonModuleInfo {
  std::string module_name;
  std::string module_type;
  std::string version;
  std::string package_url;
};
// With omitempty, a module without a package shows only its name and type.
FERNI_JSON_FIELDS(JsonModuleInfo, (module_name, "module_name"), (module_type, "module_type"),
                  (version, "version", omitempty), (package_url, "package_url", omitempty));

// Appends to the caller's vector, so that three calls build one array in the order standard,
// non-standard, unknown.
void appendJson(std::vector<JsonModuleInfo>& out, const std::vector<ModuleRecord>& records, std::string_view type) {
  for (const ModuleRecord& r : records) {
    JsonModuleInfo j{r.id, std::string(type), {}, {}};
    if (r.package) {
      j.version = r.package->version;
      j.package_url = r.package->path;
    }
    out.push_back(std::move(j));
  }
}

std::string moduleLine(const ModuleRecord& r, bool versions, bool packages) {
  std::string line = r.id;
  if (r.package) {
    if (versions) line += " " + r.package->version;
    if (packages) {
      line += " " + r.package->path;
      if (!r.package->replace_path.empty()) line += " => " + r.package->replace_path;
    }
  }
  // An error is shown in brackets regardless of the flags.
  if (r.err) line += lib::Sprintf(" [%v]", r.err);
  return line + "\n";
}

}  // namespace

// The explicit length lets text with NUL bytes through. The flush keeps order with child processes
// that share standard output: without it, headings printed by the upgrade commands could appear
// after the child's own lines.
void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

CommandResult cmdVersion(const Flags&) {
  writeStdout(Version().full + "\n");
  return {};
}

CommandResult cmdBuildInfo(const Flags&) {
  const BuildInfo* info = ReadBuildInfo();
  if (!info) return {1, Error("no build information")};
  writeStdout(BuildInfoText(*info) + "\n");
  return {};
}

CommandResult cmdListModules(const Flags& flags) {
  const bool packages = flags.Bool("packages");
  const bool versions = flags.Bool("versions");
  const bool skip_standard = flags.Bool("skip-standard");
  const bool json = flags.Bool("json");

  Result<ModuleLists> lists = getModules();
  // Without the records the command falls back to bare ids, one to a line, applies none of the
  // flags and still succeeds.
  if (!lists) {
    std::string out;
    for (const std::string& id : Modules()) out += id + "\n";
    writeStdout(out);
    return {};
  }

  if (json) {
    std::vector<JsonModuleInfo> all;
    if (!skip_standard) appendJson(all, lists->standard, "standard");
    appendJson(all, lists->non_standard, "non-standard");
    appendJson(all, lists->unknown, "unknown");
    Result<std::string> text = lib::json::MarshalIndent(all, "", "  ");
    // An encoding failure has exit code 3, apart from the 1 used elsewhere here.
    if (!text) return {3, text.error()};
    writeStdout(*text + "\n");
    return {};
  }

  std::string out;
  // Tells the later sections whether standard module lines came before them, so that a blank line
  // separates sections but does not open the output when standard modules are skipped.
  bool printed_standard = false;
  if (!skip_standard) {
    for (const ModuleRecord& r : lists->standard) out += moduleLine(r, versions, packages);
    printed_standard = !lists->standard.empty();
    // The count is printed even when it is 0, unlike the two sections below, which vanish when
    // empty.
    out += lib::Sprintf("\n  Standard modules: %d\n", lists->standard.size());
  }
  if (!lists->non_standard.empty()) {
    if (printed_standard) out += "\n";
    for (const ModuleRecord& r : lists->non_standard) out += moduleLine(r, versions, packages);
    out += lib::Sprintf("\n  Non-standard modules: %d\n", lists->non_standard.size());
  }
  if (!lists->unknown.empty()) {
    // Either earlier section is enough to call for the separating line.
    if (printed_standard || !lists->non_standard.empty()) out += "\n";
    for (const ModuleRecord& r : lists->unknown) out += moduleLine(r, versions, packages);
    out += lib::Sprintf("\n  Unknown modules: %d\n", lists->unknown.size());
  }
  writeStdout(out);
  return {};
}

}  // namespace ferni::cmd
