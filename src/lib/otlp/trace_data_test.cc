/*
 * Encodes a request with two spans and decodes it again with the generic reader, so that field
 * numbers and wire types are checked against literal numbers rather than the encoder's own
 * constants. The test descends level by level, from request to resource and scope to the spans,
 * turning each nested payload into a map of its fields.
 */
#include "lib/otlp/trace_data.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/otlp/protobuf.h"

namespace ferni::lib::otlp {
namespace {

// The fields of a message by number, each number's values in order.
std::multimap<uint32_t, ProtoField> Fields(std::string_view msg) {
  // Equal keys keep insertion order in a multimap, so repeated fields stay in wire order. The
  // fields hold views into msg, which must outlive the map.
  std::multimap<uint32_t, ProtoField> out;
  ProtoReader r(msg);
  ProtoField f;
  while (r.Next(f)) out.emplace(f.number, f);
  EXPECT_FALSE(r.Err()) << r.Err().message();
  return out;
}

// Gives the first value only. A missing field and an empty one look the same here, so presence has
// to be checked with count.
std::string_view Bytes(const std::multimap<uint32_t, ProtoField>& m, uint32_t n) {
  auto it = m.find(n);
  return it == m.end() ? std::string_view() : it->second.bytes;
}

TEST(TraceEncoding, FollowsTheTraceSchema) {
  SpanData child;
  for (uint8_t i = 0; i < 16; ++i) child.trace_id[i] = uint8_t(i + 1);
  for (uint8_t i = 0; i < 8; ++i) child.span_id[i] = uint8_t(0xa0 + i);
  child.parent_span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  child.parent_remote = true;
  child.trace_flags = 1;
  child.trace_state = "a=1";
  child.name = "GET /";
  child.kind = SpanKind::kServer;
  child.start_time_unix_nano = 1'700'000'000'000'000'000ULL;
  child.end_time_unix_nano = 1'700'000'000'500'000'000ULL;
  child.attributes = {{"http.response.status_code", int64_t(500)}};
  child.status = StatusCode::kError;
  child.status_message = "boom";
  // Everything but name and kind stays at its default, which makes this the case for omitted
  // fields.
  SpanData root;
  root.name = "";
  root.kind = SpanKind::kServer;

  Resource res;
  res.Set("service.name", std::string("svc"));
  const std::string msg = EncodeExportTraceServiceRequest(res, {"ferni.tracing", "v1"}, {child, root});

  auto req = Fields(msg);
  ASSERT_EQ(req.count(1), 1u);  // resource_spans
  auto rs = Fields(Bytes(req, 1));
  auto resource = Fields(Bytes(rs, 1));
  auto attr = Fields(Bytes(resource, 1));
  EXPECT_EQ(Bytes(attr, 1), "service.name");
  // The value is itself a message, hence the extra level. The inner map is a temporary, but the
  // view points into msg and stays good.
  EXPECT_EQ(Bytes(Fields(Bytes(attr, 2)), 1), "svc");
  auto ss = Fields(Bytes(rs, 2));  // scope_spans
  auto scope = Fields(Bytes(ss, 1));
  EXPECT_EQ(Bytes(scope, 1), "ferni.tracing");
  EXPECT_EQ(Bytes(scope, 2), "v1");
  ASSERT_EQ(ss.count(2), 2u);
  // Spans keep the order they were passed in: first the child, then the root.
  auto spans = ss.equal_range(2);

  auto s = Fields(spans.first->second.bytes);
  EXPECT_EQ(Bytes(s, 1), std::string_view(reinterpret_cast<const char*>(child.trace_id.data()), 16));
  EXPECT_EQ(Bytes(s, 2), std::string_view(reinterpret_cast<const char*>(child.span_id.data()), 8));
  EXPECT_EQ(Bytes(s, 3), "a=1");
  // The last byte is written in hex because 8 is not an octal digit.
  EXPECT_EQ(Bytes(s, 4), std::string_view("\1\2\3\4\5\6\7\x08", 8));
  EXPECT_EQ(Bytes(s, 5), "GET /");
  EXPECT_EQ(s.find(6)->second.number_value, 2u);  // SPAN_KIND_SERVER
  EXPECT_EQ(s.find(7)->second.type, WireType::kFixed64);
  EXPECT_EQ(s.find(7)->second.number_value, child.start_time_unix_nano);
  EXPECT_EQ(s.find(8)->second.number_value, child.end_time_unix_nano);
  auto kv = Fields(Bytes(s, 9));
  EXPECT_EQ(Bytes(kv, 1), "http.response.status_code");
  EXPECT_EQ(Fields(Bytes(kv, 2)).find(3)->second.number_value, 500u);  // int_value
  auto status = Fields(Bytes(s, 15));
  EXPECT_EQ(Bytes(status, 2), "boom");
  EXPECT_EQ(status.find(3)->second.number_value, 2u);  // STATUS_CODE_ERROR
  EXPECT_EQ(s.find(16)->second.type, WireType::kFixed32);
  // 0x001 for sampled, 0x100 for remoteness known, 0x200 for remote.
  EXPECT_EQ(s.find(16)->second.number_value, 0x301u);  // sampled, remote parent

  // A root span: no parent, no state, no status; an empty name is still sent.
  auto r = Fields(std::next(spans.first)->second.bytes);
  EXPECT_EQ(r.count(3) + r.count(4) + r.count(15), 0u);
  // Counted, because Bytes could not tell an empty name from a missing one.
  EXPECT_EQ(r.count(5), 1u);
  EXPECT_EQ(r.find(16)->second.number_value, 0u);
}

}  // namespace
}  // namespace ferni::lib::otlp
