#include "morvane/keybuilder.h"

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace ferni::morvane {
namespace {

// Lower case of one rune as far as it matters here: only ASCII survives the
// filter, and besides A-Z just two runes lower-case into ASCII.
char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x0130) return 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  return r;
}

bool keptInKey(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' || r == '@' ||
         r == '.' || r == '-';
}

}  // namespace

std::string KeyBuilder::Safe(std::string_view text) {
  // Trim by runes first so that Unicode white space at the ends goes too.
  text = lib::TrimSpace(text);

  // Spell out, lower-case and filter in one pass. Dropping characters can
  // bring dots together ("a.ü.b"), so ".." goes only afterwards.
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    lib::DecodedRune d = lib::DecodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = d.invalid ? lib::kRuneError : lowerRune(d.rune);
    switch (r) {
      case ' ': kept += '_'; break;
      case '+': kept += "_plus_"; break;
      case '*': kept += "wildcard_"; break;
      case ':': kept += '-'; break;
      default:
        if (keptInKey(r)) kept += static_cast<char>(r);
    }
  }

  // Each pair in a run of dots goes; an odd dot stays ("a...b" -> "a.b").
  std::string out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); i++) {
    if (kept[i] == '.' && i + 1 < kept.size() && kept[i + 1] == '.') {
      i++;
      continue;
    }
    out += kept[i];
  }
  if (out == ".") out.clear();  // a lone dot would name the folder itself
  return out;
}

std::string KeyBuilder::CertsPrefix(std::string_view issuer_key) const {
  return lib::PathJoin("certificates", Safe(issuer_key));
}

std::string KeyBuilder::CertsSitePrefix(std::string_view issuer_key, std::string_view name) const {
  return lib::PathJoin(CertsPrefix(issuer_key), Safe(name));
}

std::string KeyBuilder::SiteCert(std::string_view issuer_key, std::string_view name) const {
  return lib::PathJoin(CertsSitePrefix(issuer_key, name), Safe(name) + ".crt");
}

std::string KeyBuilder::SitePrivateKey(std::string_view issuer_key, std::string_view name) const {
  return lib::PathJoin(CertsSitePrefix(issuer_key, name), Safe(name) + ".key");
}

std::string KeyBuilder::SiteMeta(std::string_view issuer_key, std::string_view name) const {
  return lib::PathJoin(CertsSitePrefix(issuer_key, name), Safe(name) + ".json");
}

std::string KeyBuilder::OCSPStaple(std::span<const std::string> names, std::string_view pem_bundle) const {
  std::string file;
  if (!names.empty()) file = Safe(names.front()) + "-";
  file += fastHash(pem_bundle);
  return lib::PathJoin("ocsp", file);
}

std::string fastHash(std::string_view data) { return lib::Sprintf("%x", lib::FNV1a32(data)); }

}  // namespace ferni::morvane
