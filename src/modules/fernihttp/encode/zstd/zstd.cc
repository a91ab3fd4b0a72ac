/*
 * Turns a level name and a checksum switch, read from config text or JSON, into configured zstd
 * encoders. UnmarshalVoviridod only validates names and stores them as text; Provision resolves
 * Level into level_, and NewEncoder passes that through encoderLevel and libraryLevel to the
 * compressor's options. Level keeps the spelling it was given, because case is folded only while a
 * name is parsed.
 */
#include "modules/fernihttp/encode/zstd/zstd.h"

#include "lib/base/strings.h"
#include "lib/compress/zstd.h"
#include "modules/fernihttp/encode/stream_encoder.h"

namespace ferni::fernihttp::encode::zstd {
namespace {

// A fixed 128 KiB window whatever the level: it bounds what a client must
// hold to decode, and what each pooled encoder holds.
constexpr int kWindowLog = 17;

// The compressor's numeric level behind each name.
int libraryLevel(EncoderLevel l) {
  switch (l) {
    case EncoderLevel::kFastest:
      return 1;
    case EncoderLevel::kBetter:
      return 7;
    case EncoderLevel::kBest:
      return 11;
    // Both kDefault and kUnset land here and get 3.
    default:
      return 3;
  }
}

}  // namespace

FERNI_REGISTER_MODULE(Zstd);
FERNI_REGISTER_MODULE(ZstdPrecompressed);

ModuleInfo Zstd::FerniModule() const { return MakeModuleInfo<Zstd>("http.encoders.zstd"); }
ModuleInfo ZstdPrecompressed::FerniModule() const {
  return MakeModuleInfo<ZstdPrecompressed>("http.precompressed.zstd");
}

lib::Result<EncoderLevel> parseEncoderLevel(std::string_view name) {
  const std::string lower = lib::ToLowerASCII(name);
  // An empty name matches none of these and is an error, so callers have to fill in a default
  // first.
  if (lower == "fastest") return EncoderLevel::kFastest;
  if (lower == "default") return EncoderLevel::kDefault;
  if (lower == "better") return EncoderLevel::kBetter;
  if (lower == "best") return EncoderLevel::kBest;
  return lib::Errorf("unexpected compression level, use one of '%s', '%s', '%s', '%s'", "fastest", "better", "best",
                     "default");
}

lib::Error Zstd::Provision(Context&) {
  // Written back to the field, so the module's JSON afterwards shows "default".
  if (Level.empty()) Level = "default";
  lib::Result<EncoderLevel> l = parseEncoderLevel(Level);
  if (!l) return l.error();
  level_ = *l;
  return {};
}

EncoderLevel Zstd::encoderLevel() const {
  if (level_ != EncoderLevel::kUnset) return level_;
  // Without Provision level_ is still kUnset, so the text is parsed on each call and a bad name
  // falls back instead of failing.
  if (lib::Result<EncoderLevel> l = parseEncoderLevel(Level)) return *l;
  return EncoderLevel::kDefault;
}

std::unique_ptr<Encoder> Zstd::NewEncoder() const {
  lib::compress::ZstdOptions options;
  options.window_log = kWindowLog;
  options.level = libraryLevel(encoderLevel());
  // Frames carry a content checksum unless turned off.
  options.checksum = Checksum.value_or(true);
  return std::make_unique<streamEncoder>(std::make_unique<lib::compress::ZstdEncoder>(options));
}

lib::Error Zstd::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the name
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 1) return d.ArgErr();
  if (args.size() == 1) {
    // Parsed just to reject a bad name; the enum value is dropped and Provision parses the text
    // again.
    if (lib::Result<EncoderLevel> l = parseEncoderLevel(args[0]); !l) return d.WrapErr(l.error());
    Level = args[0];
  }
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "level") {
      std::vector<std::string> v = d.RemainingArgs();
      if (v.size() != 1) return d.ArgErr();
      // Level may come from the argument on the first line as well as from an earlier "level"
      // line, so "zstd best" with a level in its block is refused.
      if (!Level.empty()) return d.Err("compression level already specified");
      if (lib::Result<EncoderLevel> l = parseEncoderLevel(v[0]); !l) return d.WrapErr(l.error());
      Level = v[0];
    } else if (sub == "disable_checksum") {
      if (d.NextArg()) return d.ArgErr();
      if (Checksum) return d.Err("checksum already specified");
      Checksum = false;
    } else {
      return d.Errf("unknown subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::encode::zstd
