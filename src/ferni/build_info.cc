/*
 * Gathers the facts recorded at build time into one BuildInfo and derives the version texts and
 * the printable record from such a value. Version passes the shared record and the override to
 * versionFrom, which works only on its arguments. That function prefers the version of Ferni's own
 * module, falls back to the source revision, and then to the override or "unknown".
 */
#include "ferni/build_info.h"

#include "ferni/build_info_data.h"
#include "lib/base/base64.h"
#include "lib/time/layouts.h"
#include "lib/time/time.h"

namespace ferni {

namespace {

BuildInfo recordedBuildInfo() {
  BuildInfo info;
  info.toolchain = build_data::kToolchain;
  info.path = std::string(kCoreModulePath);
  info.main.path = std::string(kCoreModulePath);
  info.main.version = build_data::kVersion;
  for (const build_data::Pair* d = build_data::kDependencies; d->key; d++)
    info.deps.push_back(BuildModule{d->key, d->value, "", nullptr});
  for (const build_data::Pair* s = build_data::kSettings; s->key; s++) info.settings.push_back({s->key, s->value});
  // Without a version control name no vcs setting is added, so setting() gives empty text for each
  // of them.
  if (*build_data::kVcs) {
    info.settings.push_back({"vcs", build_data::kVcs});
    info.settings.push_back({"vcs.revision", build_data::kVcsRevision});
    if (*build_data::kVcsTime) info.settings.push_back({"vcs.time", build_data::kVcsTime});
    if (*build_data::kVcsModified) info.settings.push_back({"vcs.modified", build_data::kVcsModified});
  }
  return info;
}

// Ferni's own module: the main module of an ordinary build, a dependency of
// a build that embeds it.
const BuildModule* coreModule(const BuildInfo& info) {
  if (info.main.path == kCoreModulePath) return &info.main;
  for (const BuildModule& dep : info.deps)
    if (dep.path == kCoreModulePath) return &dep;
  return nullptr;
}

bool isHexPairs(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s)
    if (lib::HexDigitValue(c) < 0) return false;
  return true;
}

std::string orUnknown(std::string_view override_text) {
  return override_text.empty() ? std::string("unknown") : std::string(override_text);
}

void appendModuleLine(std::string& out, std::string_view kind, const BuildModule& m) {
  out.append(kind).append("\t").append(m.path).append("\t").append(m.version);
  if (!m.sum.empty()) out.append("\t").append(m.sum);
  out.push_back('\n');
}

}  // namespace

// The view points into this BuildInfo and lasts only while its settings stay unchanged. An absent
// key looks the same as an empty value.
std::string_view BuildInfo::setting(std::string_view key) const {
  for (const BuildSetting& s : settings)
    if (s.key == key) return s.value;
  return {};
}

const BuildInfo* ReadBuildInfo() {
  // Built once, on the first call, and never freed, so the pointer stays valid through program
  // exit.
  static const BuildInfo* info = new BuildInfo(recordedBuildInfo());
  return info;
}

std::string_view VersionOverride() { return build_data::kVersionOverride; }

VersionTexts Version() { return versionFrom(ReadBuildInfo(), VersionOverride()); }

VersionTexts versionFrom(const BuildInfo* info, std::string_view override_text) {
  if (!info) return {orUnknown(override_text), orUnknown(override_text)};
  VersionTexts v;

  if (const BuildModule* core = coreModule(*info)) {
    v.simple = v.full = core->version;
    if (!core->sum.empty()) v.full += " " + core->sum;
    if (const BuildModule* repl = core->replace.get()) {
      v.full += " => " + repl->path;
      if (!repl->version.empty()) {
        v.simple = repl->version + "_custom";
        v.full += "@" + repl->version;
      }
      if (!repl->sum.empty()) v.full += " " + repl->sum;
    }
  }

  if (v.full.empty()) {
    std::string revision(info->setting("vcs.revision"));
    // A missing or unreadable time becomes the zero time, which the full text still prints but the
    // simple text leaves out.
    lib::Time time = lib::Time::Parse(lib::kRFC3339, info->setting("vcs.time")).valueOr(lib::Time());
    const bool modified = info->setting("vcs.modified") == "true";
    if (!revision.empty()) {
      v.full = revision;
      if (modified) v.full += "+modified";
      v.full += " (" + time.Format(lib::kRFC822) + ")";
      // Only an even-length hex revision of eight digits or more is cut: 0123abcd0123abcd gives
      // 0123abcd, while the nine digits of abcdef012 stay whole.
      v.simple = revision.size() >= 8 && isHexPairs(revision) ? revision.substr(0, 8) : revision;
      if (!time.IsZero()) v.simple += "-" + time.Format("20060102");
    }
  }

  if (v.full.empty()) v.full = orUnknown(override_text);
  else if (!override_text.empty()) v.full = std::string(override_text) + " " + v.full;
  // In the simple text the override only stands in for an empty or "(devel)" version; the full
  // text keeps "(devel)" and puts the override before it.
  if (v.simple.empty() || v.simple == "(devel)") v.simple = orUnknown(override_text);
  return v;
}

std::string BuildInfoText(const BuildInfo& info) {
  std::string out;
  out.append("toolchain\t").append(info.toolchain).append("\n");
  out.append("path\t").append(info.path).append("\n");
  appendModuleLine(out, "mod", info.main);
  for (const BuildModule& dep : info.deps) {
    appendModuleLine(out, "dep", dep);
    if (dep.replace) appendModuleLine(out, "=>", *dep.replace);
  }
  for (const BuildSetting& s : info.settings) out.append("build\t").append(s.key).append("=").append(s.value).append("\n");
  return out;
}

}  // namespace ferni
