/*
 * Encodes spans as an OTLP trace export request. The request is written in one pass: a single
 * resource, then a single scope, then the spans one after another inside the still open scope
 * message. Nested messages are closed in reverse order of opening, since each length is inserted
 * only at its end.
 */
#include "lib/otlp/trace_data.h"

#include <string_view>

#include "lib/otlp/encode_internal.h"
#include "lib/otlp/protobuf.h"

namespace ferni::lib::otlp {
namespace {

// Field numbers of opentelemetry.proto.trace.v1 and its collector service;
// fields go out in number order and proto3 defaults are left out.
namespace f {
constexpr uint32_t kRequestResourceSpans = 1;
constexpr uint32_t kRSResource = 1, kRSScopeSpans = 2;
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kSSScope = 1, kSSSpans = 2;
constexpr uint32_t kScopeName = 1, kScopeVersion = 2;
constexpr uint32_t kTraceID = 1, kSpanID = 2, kTraceState = 3, kParentSpanID = 4, kName = 5, kKind = 6, kStart = 7,
                   kEnd = 8, kAttributes = 9, kStatus = 15, kFlags = 16;
constexpr uint32_t kStatusMessage = 2, kStatusCode = 3;
}  // namespace f

// Span flags: the trace flags in the low byte, then whether the parent's
// remoteness is known and whether it is remote.
constexpr uint32_t kHasIsRemote = 0x100, kIsRemote = 0x200;

// A view without a copy, so the array must outlive its use; the size comes from the type and zero
// bytes are kept.
template <size_t N>
std::string_view bytes(const std::array<uint8_t, N>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), N);
}

void writeSpan(ProtoWriter& w, const SpanData& s) {
  const size_t m = w.BeginMessage(f::kSSSpans);
  w.Bytes(f::kTraceID, bytes(s.trace_id));
  w.Bytes(f::kSpanID, bytes(s.span_id));
  if (!s.trace_state.empty()) w.String(f::kTraceState, s.trace_state);
  if (s.HasParent()) w.Bytes(f::kParentSpanID, bytes(s.parent_span_id));
  w.String(f::kName, s.name);  // required by receivers even when empty
  if (s.kind != SpanKind::kUnspecified) w.Varint(f::kKind, static_cast<uint64_t>(s.kind));
  w.Fixed64(f::kStart, s.start_time_unix_nano);
  w.Fixed64(f::kEnd, s.end_time_unix_nano);
  internal::writeAttributes(w, f::kAttributes, s.attributes);
  // A message alone is enough to write the status; the code is then left out and reads as unset.
  if (s.status != StatusCode::kUnset || !s.status_message.empty()) {
    const size_t st = w.BeginMessage(f::kStatus);
    if (!s.status_message.empty()) w.String(f::kStatusMessage, s.status_message);
    if (s.status != StatusCode::kUnset) w.Varint(f::kStatusCode, static_cast<uint64_t>(s.status));
    w.EndMessage(st);
  }
  uint32_t flags = s.trace_flags;
  // For a sampled span (trace flags 1) a remote parent gives 0x301 and a local one 0x101. Without
  // a parent neither bit is set, whatever parent_remote says.
  if (s.HasParent()) flags |= kHasIsRemote | (s.parent_remote ? kIsRemote : 0);
  w.Fixed32(f::kFlags, flags);
  w.EndMessage(m);
}

}  // namespace

// One non-zero byte is enough; an all-zero id stands for no parent.
bool SpanData::HasParent() const {
  for (uint8_t b : parent_span_id)
    if (b) return true;
  return false;
}

std::string EncodeExportTraceServiceRequest(const Resource& resource, const InstrumentationScope& scope,
                                            const std::vector<SpanData>& spans) {
  std::string out;
  ProtoWriter w(out);
  const size_t r = w.BeginMessage(f::kRequestResourceSpans);
  // Written even without attributes, as an empty message. The same goes for the scope below, whose
  // name and version are skipped when empty.
  const size_t res = w.BeginMessage(f::kRSResource);
  internal::writeAttributes(w, f::kResourceAttributes, resource.attributes);
  w.EndMessage(res);
  const size_t ss = w.BeginMessage(f::kRSScopeSpans);
  const size_t sc = w.BeginMessage(f::kSSScope);
  if (!scope.name.empty()) w.String(f::kScopeName, scope.name);
  if (!scope.version.empty()) w.String(f::kScopeVersion, scope.version);
  w.EndMessage(sc);
  // The scope must be closed by now, or the spans would end up inside it.
  for (const SpanData& s : spans) writeSpan(w, s);
  w.EndMessage(ss);
  w.EndMessage(r);
  return out;
}

}  // namespace ferni::lib::otlp
