/*
 * Reads and writes trace headers in several formats, so that a span can continue a trace begun
 * elsewhere and pass it on. Each format is a small class without state, and NewPropagator turns a
 * list of names into a Composite that runs them over one shared PropagationContext. Extract
 * reports no errors: a parent header that is absent, repeated, too long or malformed leaves the
 * context's span as it was. Inject writes no trace headers for an invalid span; baggage travels
 * independently of the span.
 */
#include "lib/trace/propagation.h"

#include <optional>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni::lib::trace {
namespace {

// Longest field value read for the ID formats; theirs are far shorter.
constexpr size_t kMaxIDField = 256;
// W3C limits: tracestate is passed on up to 512 bytes and 32 members;
// baggage up to 8192 bytes and 180 members.
constexpr size_t kMaxTraceState = 512, kMaxTraceStateMembers = 32;
constexpr size_t kMaxBaggage = 8192, kMaxBaggageMembers = 180;

// The one value of name: nullopt when absent, repeated or too long.
std::optional<std::string_view> single(const http::Header& h, std::string_view name, size_t max = kMaxIDField) {
  std::optional<std::string_view> found;
  for (const http::Header::Field& f : h.Fields()) {
    if (f.placeholder || !EqualFold(f.name, name)) continue;
    // With two values there is no telling which one counts, so neither is used.
    if (found) return std::nullopt;
    found = f.value;
  }
  if (found && found->size() > max) return std::nullopt;
  return found;
}

// Every value of name joined with commas; nullopt when absent or longer
// than max in total.
std::optional<std::string> joined(const http::Header& h, std::string_view name, size_t max) {
  std::optional<std::string> out;
  for (const http::Header::Field& f : h.Fields()) {
    if (f.placeholder || !EqualFold(f.name, name)) continue;
    if (!out) {
      out.emplace(f.value);
    } else {
      out->push_back(',');
      out->append(f.value);
    }
    // Tested after each append, so that many repeated fields cannot build up a long string first.
    // The added commas count towards max.
    if (out->size() > max) return std::nullopt;
  }
  return out;
}

// Goes through the ID parser as a one-byte ID, so these digits follow the same rules as those of
// trace and span IDs.
std::optional<uint8_t> hexByte(std::string_view s) {
  auto v = ParseHexID<1>(s);
  if (!v) return std::nullopt;
  return (*v)[0];
}

// A trace ID of 16 or 32 lower-case hex digits (64-bit IDs are padded).
std::optional<TraceID> traceID16or32(std::string_view s) {
  // The Jaeger format hands the same padding parser fields of other lengths, so the two lengths
  // allowed here have to be tested first.
  if (s.size() != 16 && s.size() != 32) return std::nullopt;
  return ParseHexIDPadded<16>(s);
}

// Last step of the formats other than Traceparent. It replaces the whole span context, marks it
// remote and leaves its tracestate empty, so a state read earlier with other IDs does not stick to
// these. An invalid ID leaves ctx untouched.
void accept(PropagationContext& ctx, const TraceID& t, const SpanID& s, bool sampled) {
  if (!IsValidID(t) || !IsValidID(s)) return;
  ctx.span = SpanContext{t, s, static_cast<uint8_t>(sampled ? kFlagSampled : 0), true, {}};
}

// ---- W3C trace context ----

bool tracestateKey(std::string_view k) {
  if (k.empty() || k.size() > 256) return false;
  const char first = k[0];
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  int ats = 0;
  for (char c : k) {
    if (c == '@') {
      ++ats;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/'))
      return false;
  }
  // One "@" may divide the key, as in "a@b"; a second one, or one at the end, fails it. One at the
  // start has already failed the test of the first character.
  return ats <= 1 && k.back() != '@';
}

bool tracestateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  // Bytes from 0x80 up fail on every platform: they are negative where char is signed and above
  // 0x7e where it is not.
  for (char c : v)
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  return true;
}

// The list with empty members dropped, or nullopt when it is malformed.
std::optional<std::string> parseTraceState(std::string_view text) {
  std::string out;
  size_t members = 0;
  for (std::string_view m : Split(text, ",")) {
    m = TrimSpace(m);
    // "a=1,,b=2" comes out as "a=1,b=2", and the empty member does not count towards the limit.
    if (m.empty()) continue;
    CutResult kv = Cut(m, "=");
    // One bad member voids the whole list. "a=b=c" is bad too, as neither a key nor a value may
    // contain an equals sign.
    if (!kv.found || !tracestateKey(kv.before) || !tracestateValue(kv.after)) return std::nullopt;
    if (++members > kMaxTraceStateMembers) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    out.append(m);
  }
  return out;
}

// Traceparent has fixed positions: version at 0, trace ID at 3, parent span ID at 36 and flags at
// 53, with dashes at 2, 35 and 52, 55 bytes in all. Tracestate is read only after that header was
// accepted, so a state is not taken without its parent.
class TraceContext final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    std::optional<std::string_view> v = single(h, "Traceparent");
    // Puts every fixed offset used below in range. Longer text is judged once the version is
    // known.
    if (!v || v->size() < 55) return;
    const std::string_view s = *v;
    std::optional<uint8_t> version = hexByte(s.substr(0, 2));
    // The W3C format rules out version ff.
    if (!version || *version == 0xff) return;
    // Version 00 is exactly 55 bytes; later versions may add fields after a dash.
    if (*version == 0 ? s.size() != 55 : (s.size() > 55 && s[55] != '-')) return;
    if (s[2] != '-' || s[35] != '-' || s[52] != '-') return;
    std::optional<TraceID> t = ParseHexID<16>(s.substr(3, 32));
    std::optional<SpanID> id = ParseHexID<8>(s.substr(36, 16));
    std::optional<uint8_t> flags = hexByte(s.substr(53, 2));
    if (!t || !id || !flags || !IsValidID(*t) || !IsValidID(*id)) return;
    // Keeps the sampled bit alone and clears any tracestate set before; other flag bits are not
    // passed on.
    ctx.span = SpanContext{*t, *id, static_cast<uint8_t>(*flags & kFlagSampled), true, {}};
    // A malformed tracestate is dropped; the parent stays.
    if (std::optional<std::string> state = joined(h, "Tracestate", kMaxTraceState))
      if (std::optional<std::string> parsed = parseTraceState(*state)) ctx.span.trace_state = std::move(*parsed);
  }

  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    std::string v;
    v.reserve(55);
    // Written as version 00 even when the parent arrived with a later version, since only the
    // fields of version 00 are kept.
    v += "00-";
    v += HexID(ctx.span.trace_id);
    v += '-';
    v += HexID(ctx.span.span_id);
    v += ctx.span.IsSampled() ? "-01" : "-00";
    h.Set("Traceparent", v);
    if (ctx.span.trace_state.empty()) {
      // A Tracestate already in h would otherwise go out beside a Traceparent that it does not
      // belong to.
      h.Del("Tracestate");
    } else {
      h.Set("Tracestate", ctx.span.trace_state);
    }
  }
};

// ---- W3C baggage ----

bool tchar(char c) {
  // The characters HTTP allows in a token, which is the form baggage keys have to take.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tchar(c)) return false;
  return true;
}

// baggage-octet: visible ASCII but '"', ',', ';' and '\'.
bool baggageValue(std::string_view s) {
  // An empty value passes, so "key=" is a valid member.
  for (char c : s)
    if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  return true;
}

// Checks the list and rewrites it without optional spaces: "a = 1 ; p , b=2" becomes "a=1;p,b=2".
// Unlike in tracestate, an empty member voids the whole list, so "a=1,,b=2" is refused.
std::optional<std::string> parseBaggage(std::string_view text) {
  std::string out;
  size_t members = 0;
  for (std::string_view m : Split(text, ",")) {
    m = TrimSpace(m);
    if (m.empty()) return std::nullopt;
    std::string member;
    bool first = true;
    for (std::string_view part : Split(m, ";")) {
      part = TrimSpace(part);
      CutResult kv = Cut(part, "=");
      std::string_view key = TrimSpace(kv.before);
      std::string_view value = TrimSpace(kv.after);
      if (first) {
        // key=value
        if (!kv.found || !token(key) || !baggageValue(value)) return std::nullopt;
      } else if (!token(key) || (kv.found && !baggageValue(value))) {
        // a property: key or key=value
        return std::nullopt;
      }
      if (!first) member.push_back(';');
      member.append(key);
      // Keeps the bare property "p" apart from "p=", which has an empty value.
      if (kv.found) {
        member.push_back('=');
        member.append(value);
      }
      first = false;
    }
    if (++members > kMaxBaggageMembers) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    out += member;
  }
  return out;
}

class Baggage final : public TextMapPropagator {
 public:
  // Touches ctx.baggage alone, so baggage is taken even when no parent was accepted.
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    if (std::optional<std::string> v = joined(h, "Baggage", kMaxBaggage))
      if (std::optional<std::string> parsed = parseBaggage(*v)) ctx.baggage = std::move(*parsed);
  }
  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    if (!ctx.baggage.empty()) h.Set("Baggage", ctx.baggage);
  }
};

// ---- B3 ----

// "1" and "d" (debug) sample; "0" does not.
std::optional<bool> b3Sampling(std::string_view s) {
  // nullopt marks a malformed field, for which B3Single refuses the header. A field that was left
  // out does not get here; the caller's default applies.
  if (s == "1" || s == "d") return true;
  if (s == "0") return false;
  return std::nullopt;
}

class B3Single final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    // Room for the longest form: 32 + 16 + 1 + 16 characters and three dashes, 68 bytes.
    std::optional<std::string_view> v = single(h, "B3", 32 + 1 + 16 + 1 + 1 + 1 + 16);
    if (!v) return;
    // {trace}-{span}[-{sampling}[-{parent}]]; a sampling decision alone
    // carries no parent.
    std::vector<std::string_view> parts = Split(*v, "-");
    if (parts.size() < 2 || parts.size() > 4) return;
    std::optional<TraceID> t = traceID16or32(parts[0]);
    std::optional<SpanID> id = ParseHexID<8>(parts[1]);
    if (!t || !id) return;
    bool sampled = true;  // no decision: ours, and we sample
    if (parts.size() >= 3) {
      std::optional<bool> s = b3Sampling(parts[2]);
      if (!s) return;
      sampled = *s;
    }
    // The fourth field is checked and then left unused, but a malformed one still refuses the
    // header.
    if (parts.size() == 4 && !ParseHexID<8>(parts[3])) return;
    accept(ctx, *t, *id, sampled);
  }

  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    // A "d" that came in goes out as "1", because the context keeps only the sampled flag.
    h.Set("B3", HexID(ctx.span.trace_id) + "-" + HexID(ctx.span.span_id) + (ctx.span.IsSampled() ? "-1" : "-0"));
  }
};

// Carries the same data as the single B3 header, one header per field. Both IDs must be there
// exactly once, while a missing sampling header means that the span is sampled.
class B3Multi final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    std::optional<std::string_view> tv = single(h, "X-B3-Traceid");
    std::optional<std::string_view> sv = single(h, "X-B3-Spanid");
    if (!tv || !sv) return;
    std::optional<TraceID> t = traceID16or32(*tv);
    std::optional<SpanID> id = ParseHexID<8>(*sv);
    if (!t || !id) return;
    bool sampled = true;
    // Looked at first: when it gives a single value, X-B3-Sampled is not consulted.
    if (std::optional<std::string_view> f = single(h, "X-B3-Flags")) {
      if (*f != "1") return;  // debug, which implies sampling
    } else if (std::optional<std::string_view> s = single(h, "X-B3-Sampled")) {
      if (*s == "1" || EqualFold(*s, "true")) {
        sampled = true;
      } else if (*s == "0" || EqualFold(*s, "false")) {
        sampled = false;
      } else {
        return;
      }
    } else if (h.Has("X-B3-Sampled") || h.Has("X-B3-Flags")) {
      return;  // present but repeated or too long
    }
    // Has separates an absent header, which is fine, from a repeated or overlong one, which
    // refuses the parent. The value itself is not kept.
    if (h.Has("X-B3-Parentspanid")) {
      std::optional<std::string_view> p = single(h, "X-B3-Parentspanid");
      if (!p || !ParseHexID<8>(*p)) return;
    }
    accept(ctx, *t, *id, sampled);
  }

  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    h.Set("X-B3-Traceid", HexID(ctx.span.trace_id));
    h.Set("X-B3-Spanid", HexID(ctx.span.span_id));
    h.Set("X-B3-Sampled", ctx.span.IsSampled() ? "1" : "0");
    // Either header, if already in h, would describe another span than the one whose ID was just
    // written.
    h.Del("X-B3-Parentspanid");
    h.Del("X-B3-Flags");
  }
};

// ---- uber-trace-id ----

class Jaeger final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    std::optional<std::string_view> v = single(h, "Uber-Trace-Id");
    if (!v) return;
    // The separators may come percent-encoded.
    std::string text(*v);
    // Each round turns one "%3A" or "%3a" into a colon, and any other escape refuses the header.
    // "1%3A2%3A0%3A1" becomes "1:2:0:1". The length is tested first so that the two characters
    // after the percent sign can be read, and the loop ends because each round removes one percent
    // sign.
    for (size_t i; (i = text.find('%')) != std::string::npos;) {
      if (i + 3 > text.size() || text[i + 1] != '3' || (text[i + 2] != 'A' && text[i + 2] != 'a')) return;
      text.replace(i, 3, ":");
    }
    // {trace}:{span}:{parent, unused}:{flags}
    std::vector<std::string_view> parts = Split(text, ":");
    if (parts.size() != 4) return;
    // The padding parser is used for all four fields, so they may be shorter than their full
    // width.
    std::optional<TraceID> t = ParseHexIDPadded<16>(parts[0]);
    std::optional<SpanID> id = ParseHexIDPadded<8>(parts[1]);
    std::optional<SpanID> parent = ParseHexIDPadded<8>(parts[2]);
    std::optional<std::array<uint8_t, 1>> flags = ParseHexIDPadded<1>(parts[3]);
    // The third field has to parse although its value goes nowhere.
    if (!t || !id || !parent || !flags) return;
    // Bit 0 samples, bit 1 (debug) implies it.
    accept(ctx, *t, *id, ((*flags)[0] & 0x03) != 0);
  }

  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    h.Set("Uber-Trace-Id",
          HexID(ctx.span.trace_id) + ":" + HexID(ctx.span.span_id) + (ctx.span.IsSampled() ? ":0:01" : ":0:00"));
  }
};

// ---- X-Amzn-Trace-Id ----

class XRay final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    std::optional<std::string_view> v = single(h, "X-Amzn-Trace-Id");
    if (!v) return;
    // The fields may come in any order, so they are gathered first and judged together after the
    // loop.
    std::optional<std::string_view> root, parent, sampled;
    for (std::string_view part : Split(*v, ";")) {
      part = TrimSpace(part);
      if (part.empty()) continue;
      CutResult kv = Cut(part, "=");
      // A part without "=" refuses the whole header, whereas a well-formed part with an unknown
      // key is skipped.
      if (!kv.found) return;
      std::optional<std::string_view>* slot = nullptr;
      if (kv.before == "Root") slot = &root;
      else if (kv.before == "Parent") slot = &parent;
      else if (kv.before == "Sampled") slot = &sampled;
      else continue;  // Self, Lineage and what else: not ours
      // A key given twice refuses the header, just as a repeated header line does in single.
      if (*slot) return;
      *slot = kv.after;
    }
    if (!root || !parent) return;
    // Root=1-{8 hex: epoch}-{24 hex}
    const std::string_view r = *root;
    // 35 is 2 + 8 + 1 + 24, which puts the second dash at index 10 and keeps the pieces cut out
    // below in range.
    if (r.size() != 35 || r.substr(0, 2) != "1-" || r[10] != '-') return;
    // Without the dashes the 8 and 24 digits form an ordinary 16-byte trace ID. Inject cuts the ID
    // after the same 8 digits, so it survives the round trip.
    std::string hex;
    hex.reserve(32);
    hex.append(r.substr(2, 8));
    hex.append(r.substr(11, 24));
    std::optional<TraceID> t = ParseHexID<16>(hex);
    std::optional<SpanID> id = ParseHexID<8>(*parent);
    if (!t || !id) return;
    bool s = true;  // absent or "?": ours to decide
    if (sampled && *sampled != "?") {
      if (*sampled == "1") s = true;
      else if (*sampled == "0") s = false;
      else return;
    }
    accept(ctx, *t, *id, s);
  }

  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    const std::string t = HexID(ctx.span.trace_id);
    h.Set("X-Amzn-Trace-Id", "Root=1-" + t.substr(0, 8) + "-" + t.substr(8) + ";Parent=" + HexID(ctx.span.span_id) +
                                 (ctx.span.IsSampled() ? ";Sampled=1" : ";Sampled=0"));
  }
};

// ---- ot-tracer-* ----

class OTTrace final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    std::optional<std::string_view> tv = single(h, "Ot-Tracer-Traceid");
    std::optional<std::string_view> sv = single(h, "Ot-Tracer-Spanid");
    if (!tv || !sv) return;
    std::optional<TraceID> t = traceID16or32(*tv);
    std::optional<SpanID> id = ParseHexID<8>(*sv);
    if (!t || !id) return;
    bool sampled = true;
    // single returns nullopt both for an absent header and for a repeated or overlong one. Has
    // tells them apart: the first means sampled, the second refuses the parent.
    if (h.Has("Ot-Tracer-Sampled")) {
      std::optional<std::string_view> s = single(h, "Ot-Tracer-Sampled");
      if (!s) return;
      if (EqualFold(*s, "true") || *s == "1") sampled = true;
      else if (EqualFold(*s, "false") || *s == "0") sampled = false;
      else return;
    }
    accept(ctx, *t, *id, sampled);
  }

  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    h.Set("Ot-Tracer-Traceid", HexID(ctx.span.trace_id));
    h.Set("Ot-Tracer-Spanid", HexID(ctx.span.span_id));
    h.Set("Ot-Tracer-Sampled", ctx.span.IsSampled() ? "true" : "false");
  }
};

// Runs the formats in list order. In Extract the last one to accept a parent wins: with
// "tracecontext,b3" and both headers present, the B3 context replaces the W3C one along with its
// tracestate. Inject writes the headers of every format listed.
class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<PropagatorPtr> list) : list_(std::move(list)) {}
  void Extract(const http::Header& h, PropagationContext& ctx) const override {
    for (const PropagatorPtr& p : list_) p->Extract(h, ctx);
  }
  void Inject(const PropagationContext& ctx, http::Header& h) const override {
    for (const PropagatorPtr& p : list_) p->Inject(ctx, h);
  }

 private:
  std::vector<PropagatorPtr> list_;
};

}  // namespace

Result<PropagatorPtr> NewPropagator(std::string_view names) {
  // A blank list selects the default, so turning propagation off takes an explicit "none".
  if (TrimSpace(names).empty()) names = "tracecontext,baggage";
  std::vector<PropagatorPtr> list;
  for (std::string_view name : Split(names, ",")) {
    name = TrimSpace(name);
    // "none" is skipped like an empty name: alone it gives a Composite that does nothing, and
    // "none,b3" is the same as "b3". Names are matched in exact case, and one unknown name fails
    // the whole list.
    if (name.empty() || name == "none") continue;
    if (name == "tracecontext") list.push_back(std::make_shared<TraceContext>());
    else if (name == "baggage") list.push_back(std::make_shared<Baggage>());
    else if (name == "b3") list.push_back(std::make_shared<B3Single>());
    else if (name == "b3multi") list.push_back(std::make_shared<B3Multi>());
    else if (name == "jaeger") list.push_back(std::make_shared<Jaeger>());
    else if (name == "xray") list.push_back(std::make_shared<XRay>());
    else if (name == "ottrace") list.push_back(std::make_shared<OTTrace>());
    else return Errorf("unsupported propagator %q", name);
  }
  return PropagatorPtr(std::make_shared<Composite>(std::move(list)));
}

Result<PropagatorPtr> PropagatorFromEnv(const otlp::EnvLookup& env) {
  std::optional<std::string> v = env("OTEL_PROPAGATORS");
  // Unset and empty end up alike: both arrive as blank text and give the default.
  Result<PropagatorPtr> p = NewPropagator(v ? *v : std::string());
  if (!p.ok()) return Errorf("OTEL_PROPAGATORS: %w", p.error());
  return p;
}

}  // namespace ferni::lib::trace
