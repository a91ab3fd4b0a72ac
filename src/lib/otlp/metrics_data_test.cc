/*
 * Checks the encoder against byte strings written out by hand, so that a wrong field number, wire
 * type or order shows up even if a decoder with the same mistake would accept it. The tests build
 * a small ResourceMetrics, encode it and compare either the whole request or, for the gauge, one
 * stretch of it. The others cover the merging of resources and the decoding of a collector's
 * answer, including a truncated one.
 */
#include "lib/otlp/metrics_data.h"

#include <gtest/gtest.h>

namespace ferni::lib::otlp {
namespace {

// Takes ints because values such as 0xff would be a narrowing error in a list of signed chars.
// Zero bytes are kept, which a plain string literal passed to std::string would cut off.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// The bytes below were worked out by hand from the field numbers of
// opentelemetry/proto/metrics/v1/metrics.proto and the wire format.
TEST(MetricsData, EncodesAMonotonicSumByHand) {
  Sum sum;
  sum.temporality = Temporality::kCumulative;
  sum.is_monotonic = true;
  NumberDataPoint p;
  // The start time stays 0 and must not be written, so the expected point begins with 0x19, which
  // is field 3 with a fixed 64-bit value (3 * 8 + 1).
  p.time_unix_nano = 1;
  p.value = 1.0;
  sum.data_points.push_back(p);
  ResourceMetrics rm;
  rm.resource.Set("a", std::string("b"));
  rm.scope_metrics.push_back(ScopeMetrics{InstrumentationScope{"s", ""}, {Metric{"m", "", "", sum}}, ""});

  // Lengths add up from the inside: the point has 9 + 9 = 18 bytes (0x12), the sum 2 + 18 + 2 + 2
  // = 24 (0x18), the metric 3 + 2 + 24 = 29 (0x1d). A field added to the input changes the length
  // of each message around it.
  const std::string want = Bytes({
      0x0a, 0x32,                                                  // resource_metrics
      0x0a, 0x0a,                                                  //   resource
      0x0a, 0x08, 0x0a, 0x01, 'a', 0x12, 0x03, 0x0a, 0x01, 'b',    //     attributes {a: "b"}
      0x12, 0x24,                                                  //   scope_metrics
      0x0a, 0x03, 0x0a, 0x01, 's',                                 //     scope {name: "s"}
      0x12, 0x1d,                                                  //     metrics
      0x0a, 0x01, 'm',                                             //       name
      0x3a, 0x18,                                                  //       sum
      0x0a, 0x12,                                                  //         data_points
      0x19, 0x01, 0, 0, 0, 0, 0, 0, 0,                             //           time_unix_nano 1
      0x21, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f,                          //           as_double 1.0
      0x10, 0x02,                                                  //         cumulative
      0x18, 0x01,                                                  //         is_monotonic
  });
  EXPECT_EQ(EncodeExportMetricsServiceRequest({rm}), want);
}

TEST(MetricsData, EncodesAHistogramByHand) {
  HistogramDataPoint p;
  p.count = 3;
  p.sum = 1.5;
  p.bucket_counts = {1, 2};
  p.explicit_bounds = {1.0};
  p.attributes.push_back(KeyValue{"k", int64_t{5}});
  Histogram h;
  h.data_points.push_back(p);
  ResourceMetrics rm;
  rm.scope_metrics.push_back(ScopeMetrics{{}, {Metric{"h", "", "", h}}, ""});

  // The point has 9 + 9 + 18 + 10 + 9 = 55 bytes (0x37): count, sum, two packed counts, one packed
  // bound and the attribute. Adding its own two-byte prefix and the temporality makes 59 (0x3b)
  // for the histogram.
  const std::string want = Bytes({
      0x0a, 0x48,                                      // resource_metrics
      0x0a, 0x00,                                      //   resource (empty)
      0x12, 0x44,                                      //   scope_metrics
      0x0a, 0x00,                                      //     scope (empty)
      0x12, 0x40,                                      //     metrics
      0x0a, 0x01, 'h',                                 //       name
      0x4a, 0x3b,                                      //       histogram
      0x0a, 0x37,                                      //         data_points
      0x21, 3, 0, 0, 0, 0, 0, 0, 0,                    //           count 3
      0x29, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f,              //           sum 1.5
      0x32, 0x10, 1, 0, 0, 0, 0, 0, 0, 0,              //           bucket_counts (packed)
      2, 0, 0, 0, 0, 0, 0, 0,                          //
      0x3a, 0x08, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f,        //           explicit_bounds (packed)
      0x4a, 0x07, 0x0a, 0x01, 'k', 0x12, 0x02, 0x18, 5, //          attributes {k: 5}
      0x10, 0x02,                                      //         cumulative
  });
  EXPECT_EQ(EncodeExportMetricsServiceRequest({rm}), want);
}

TEST(MetricsData, GaugesAndAttributeKinds) {
  Gauge g;
  NumberDataPoint p;
  // A negative integer tells the fixed-width encoding from a varint, which would take ten bytes
  // for -1.
  p.value = int64_t{-1};
  p.attributes = {KeyValue{"t", true}, KeyValue{"d", 0.5}};
  g.data_points.push_back(p);
  ResourceMetrics rm;
  rm.scope_metrics.push_back(ScopeMetrics{{}, {Metric{"g", "", "", g}}, ""});
  const std::string out = EncodeExportMetricsServiceRequest({rm});
  const std::string point = Bytes({
      0x31, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,        // as_int -1 (sfixed64)
      0x3a, 0x07, 0x0a, 0x01, 't', 0x12, 0x02, 0x10, 0x01,        // {t: true}
      0x3a, 0x0e, 0x0a, 0x01, 'd', 0x12, 0x09, 0x21, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f,  // {d: 0.5}
  });
  // The point has 9 + 9 + 16 = 34 bytes, and the gauge adds a tag and a length, hence size + 2 =
  // 36. Writing lengths as single bytes works only below 128.
  const std::string gauge = Bytes({0x0a, 0x01, 'g', 0x2a, static_cast<int>(point.size() + 2), 0x0a,
                                   static_cast<int>(point.size())}) +
                            point;
  // Looks for the stretch from the metric's name onward, so this test does not depend on the
  // lengths of the outer messages.
  EXPECT_NE(out.find(gauge), std::string::npos);
}

TEST(MetricsData, ResourcesMergeWithTheOverlayWinning) {
  Resource base;
  base.Set("service.name", std::string("unknown"));
  base.Set("x", int64_t{1});
  Resource overlay;
  overlay.Set("service.name", std::string("web"));
  overlay.Set("y", true);
  const Resource merged = MergeResources(base, overlay);
  // Four attributes went in, but service.name occurs in both resources and must be replaced, not
  // repeated.
  ASSERT_EQ(merged.attributes.size(), 3u);
  EXPECT_EQ(std::get<std::string>(merged.Find("service.name")->value), "web");
  EXPECT_EQ(std::get<int64_t>(merged.Find("x")->value), 1);
  EXPECT_TRUE(std::get<bool>(merged.Find("y")->value));
}

TEST(MetricsData, DecodesPartialSuccess) {
  // An empty body is how protobuf encodes a response without any fields, so it must decode as full
  // success.
  Result<ExportPartialSuccess> empty = DecodeExportMetricsServiceResponse("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rejected_data_points, 0);

  Result<ExportPartialSuccess> ps =
      DecodeExportMetricsServiceResponse(Bytes({0x0a, 0x07, 0x08, 0x03, 0x12, 0x03, 'b', 'a', 'd'}));
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->rejected_data_points, 3);
  EXPECT_EQ(ps->error_message, "bad");

  // The length promises seven bytes and one follows: this must be an error, not an empty result.
  EXPECT_FALSE(DecodeExportMetricsServiceResponse(Bytes({0x0a, 0x07, 0x08})).ok());
}

}  // namespace
}  // namespace ferni::lib::otlp
