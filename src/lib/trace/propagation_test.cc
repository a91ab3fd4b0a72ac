/*
 * Runs the propagators through NewPropagator, so that name lists, parsing and writing are tested
 * together, and checks the random and hex ID helpers. Make turns a list of names into a
 * propagator; Extract runs it over a few fields with a fresh context, and the tests look at what
 * was set there. One table covers what the formats accept and refuse, a round trip checks that
 * Inject and Extract agree, and the rest deals with tracestate, baggage, list order and unknown
 * names.
 */
#include "lib/trace/propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ferni::lib::trace {
namespace {

using ::testing::HasSubstr;

// 32 and 16 digits. The low half of kTrace, a3ce929d0e0e4736, also serves as the 64-bit trace ID
// in the rows that expect padding.
constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// Throws on a list that NewPropagator refuses, so a mistyped name fails the test with the
// propagator's own message instead of going on with an empty result.
PropagatorPtr Make(std::string_view names) {
  Result<PropagatorPtr> p = NewPropagator(names);
  if (!p.ok()) throw std::runtime_error(p.error().message());
  return *p;
}

// The context that names' propagator reads from fields.
PropagationContext Extract(std::string_view names, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // ctx starts invalid and with empty baggage, so whatever the caller finds in it was set by this
  // one call.
  http::Header h(fields);
  PropagationContext ctx;
  Make(names)->Extract(h, ctx);
  return ctx;
}

// Many refused rows differ from an accepted one in a single detail, which shows where the parser
// draws the line. A new rule in a parser needs a row on both sides of it.
TEST(Propagation, ExtractsEachFormatStrictly) {
  struct Case {
    std::string_view names;
    // Pairs rather than a map, because the row with two traceparent fields needs the same name
    // twice.
    std::vector<std::pair<std::string, std::string>> fields;
    // Expected: empty trace for "no parent".
    std::string trace;
    // Compared only when trace is not empty, as is sampled.
    std::string span;
    bool sampled;
  };
  // Copies as std::string, so that the rows can build their values with +.
  const std::string t(kTrace), s(kSpan);
  // What a 16-digit trace ID must become: sixteen zeros in front of the low half of kTrace.
  const std::string t64 = "0000000000000000a3ce929d0e0e4736";
  // Some rows need a second look. Version 01 of traceparent may carry a tail but version 00 may
  // not, and the 01 row with 300 letters is 356 characters long, so its length alone rules it out.
  // A b3 value without a sampling field counts as sampled, and so does "d". The 20-digit b3 trace
  // ID is neither 16 nor 32 digits. The jaeger flags "02" give a sampled span though the lowest
  // bit is off. The xray root splits the trace ID into 8 and 24 digits, which join up to t again.
  const Case cases[] = {
      // W3C trace context
      {"tracecontext", {{"traceparent", "00-" + t + "-" + s + "-01"}}, t, s, true},
      {"tracecontext", {{"traceparent", "00-" + t + "-" + s + "-00"}}, t, s, false},
      {"tracecontext", {{"traceparent", "01-" + t + "-" + s + "-01-future"}}, t, s, true},
      {"tracecontext", {{"traceparent", "00-" + t + "-" + s + "-01-extra"}}, "", "", false},
      {"tracecontext", {{"traceparent", "ff-" + t + "-" + s + "-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + s + "-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-00000000000000000000000000000000-" + s + "-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-" + t + "-0000000000000000-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-" + t + "-" + s + "-0g"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00_" + t + "-" + s + "-01"}}, "", "", false},
      {"tracecontext", {{"traceparent", "00-" + t + "-" + s}}, "", "", false},
      {"tracecontext",
       {{"traceparent", "00-" + t + "-" + s + "-01"}, {"traceparent", "00-" + t + "-" + s + "-01"}},
       "", "", false},
      {"tracecontext", {{"traceparent", "01-" + t + "-" + s + "-01-" + std::string(300, 'a')}}, "", "", false},
      // B3 single header
      {"b3", {{"b3", t + "-" + s + "-1"}}, t, s, true},
      {"b3", {{"b3", t + "-" + s + "-0-05e3ac9a4f6e3b90"}}, t, s, false},
      {"b3", {{"b3", t + "-" + s + "-d"}}, t, s, true},
      {"b3", {{"b3", "a3ce929d0e0e4736-" + s}}, t64, s, true},
      {"b3", {{"b3", "1"}}, "", "", false},
      {"b3", {{"b3", t + "-" + s + "-x"}}, "", "", false},
      {"b3", {{"b3", t + "-" + s + "-1-nothex"}}, "", "", false},
      {"b3", {{"b3", t.substr(0, 20) + "-" + s}}, "", "", false},
      // B3 multiple headers
      {"b3multi", {{"X-B3-TraceId", t}, {"X-B3-SpanId", s}, {"X-B3-Sampled", "1"}}, t, s, true},
      {"b3multi", {{"X-B3-TraceId", t}, {"X-B3-SpanId", s}, {"X-B3-Sampled", "false"}}, t, s, false},
      {"b3multi", {{"X-B3-TraceId", t}, {"X-B3-SpanId", s}, {"X-B3-Flags", "1"}}, t, s, true},
      {"b3multi", {{"X-B3-TraceId", t}, {"X-B3-SpanId", s}, {"X-B3-Sampled", "yes"}}, "", "", false},
      {"b3multi", {{"X-B3-TraceId", t}}, "", "", false},
      {"b3multi", {{"X-B3-TraceId", t}, {"X-B3-SpanId", s}, {"X-B3-ParentSpanId", "zz"}}, "", "", false},
      // uber-trace-id
      {"jaeger", {{"uber-trace-id", t + ":" + s + ":0:1"}}, t, s, true},
      {"jaeger", {{"uber-trace-id", "a3ce929d0e0e4736%3A" + s + "%3A0%3A0"}}, t64, s, false},
      {"jaeger", {{"uber-trace-id", t + ":" + s + ":0:02"}}, t, s, true},
      {"jaeger", {{"uber-trace-id", t + ":" + s + ":0"}}, "", "", false},
      {"jaeger", {{"uber-trace-id", t + ":" + s + ":0:100"}}, "", "", false},
      {"jaeger", {{"uber-trace-id", "0:" + s + ":0:1"}}, "", "", false},
      {"jaeger", {{"uber-trace-id", t + ":" + s + "%20:0:1"}}, "", "", false},
      // X-Amzn-Trace-Id
      {"xray", {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=" + s + ";Sampled=1"}}, t, s, true},
      {"xray", {{"X-Amzn-Trace-Id", "Self=1-x;Sampled=0;Parent=" + s + ";Root=1-4bf92f35-77b34da6a3ce929d0e0e4736"}},
       t, s, false},
      {"xray", {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736"}}, "", "", false},
      {"xray", {{"X-Amzn-Trace-Id", "Root=2-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=" + s}}, "", "", false},
      {"xray", {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=" + s + ";Parent=" + s}},
       "", "", false},
      // ot-tracer-*
      {"ottrace", {{"ot-tracer-traceid", t}, {"ot-tracer-spanid", s}, {"ot-tracer-sampled", "true"}}, t, s, true},
      {"ottrace", {{"ot-tracer-traceid", "a3ce929d0e0e4736"}, {"ot-tracer-spanid", s}, {"ot-tracer-sampled", "0"}},
       t64, s, false},
      {"ottrace", {{"ot-tracer-traceid", t}, {"ot-tracer-spanid", s}, {"ot-tracer-sampled", "maybe"}}, "", "", false},
      {"ottrace", {{"ot-tracer-traceid", t}, {"ot-tracer-spanid", "123"}}, "", "", false},
      // none reads nothing; a format reads only its own fields
      {"none", {{"traceparent", "00-" + t + "-" + s + "-01"}}, "", "", false},
      {"b3", {{"traceparent", "00-" + t + "-" + s + "-01"}}, "", "", false},
  };
  for (const Case& c : cases) {
    http::Header h;
    // The row with two traceparent fields relies on Add keeping both; if the second replaced the
    // first, it would look like a valid single field.
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    PropagationContext ctx;
    Make(c.names)->Extract(h, ctx);
    // Labels a failure with the list and the first field's value, so a row must have at least one
    // field.
    const std::string where = std::string(c.names) + " " + std::string(c.fields[0].second);
    if (c.trace.empty()) {
      EXPECT_FALSE(ctx.span.IsValid()) << where;
      continue;
    }
    // Stops here on failure, since comparing the IDs of an invalid context would only add noise.
    ASSERT_TRUE(ctx.span.IsValid()) << where;
    EXPECT_EQ(HexID(ctx.span.trace_id), c.trace) << where;
    EXPECT_EQ(HexID(ctx.span.span_id), c.span) << where;
    EXPECT_EQ(ctx.span.IsSampled(), c.sampled) << where;
    // ctx began with remote false, so this shows that Extract set it.
    EXPECT_TRUE(ctx.span.remote) << where;
  }
}

// Uses random IDs, so Inject and Extract are held to each other and not to fixed text; the table
// above pins the text that is read.
TEST(Propagation, InjectThenExtractRoundTrips) {
  SpanContext sc;
  sc.trace_id = NewTraceID();
  sc.span_id = NewSpanID();
  // Unsampled must survive as well: a format that left the decision out could come back as
  // sampled, as b3 does without its third field.
  for (const uint8_t flags : {uint8_t(0), kFlagSampled}) {
    sc.flags = flags;
    for (std::string_view names : {"tracecontext", "b3", "b3multi", "jaeger", "xray", "ottrace"}) {
      http::Header h;
      Make(names)->Inject(PropagationContext{sc, ""}, h);
      PropagationContext back;
      Make(names)->Extract(h, back);
      ASSERT_TRUE(back.span.IsValid()) << names;
      EXPECT_EQ(back.span.trace_id, sc.trace_id) << names;
      EXPECT_EQ(back.span.span_id, sc.span_id) << names;
      // Compares the decision, not the flags byte, because formats such as xray spell it as a
      // field of their own.
      EXPECT_EQ(back.span.IsSampled(), sc.IsSampled()) << names;
    }
  }
  // An invalid context writes nothing.
  http::Header h;
  // Both IDs are zero and the baggage is empty, so none of the seven may add a field.
  Make("tracecontext,baggage,b3,b3multi,jaeger,xray,ottrace")->Inject(PropagationContext{}, h);
  EXPECT_TRUE(h.Empty());
}

TEST(Propagation, TraceStateAndBaggagePassThroughWhenWellFormed) {
  const std::string tp = "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01";
  PropagationContext ok = Extract("tracecontext,baggage", {{"traceparent", tp},
                                                           {"tracestate", "congo=t61rcWkgMzE, rojo=00f067aa0ba902b7"},
                                                           {"baggage", "user=alice;ttl=1, n=%20x"}});
  // The space after the comma is gone: lists are rejoined with a bare comma.
  EXPECT_EQ(ok.span.trace_state, "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  // Properties after ";" are kept and "%20" is not decoded.
  EXPECT_EQ(ok.baggage, "user=alice;ttl=1,n=%20x");
  http::Header out;
  Make("tracecontext,baggage")->Inject(ok, out);
  EXPECT_EQ(out.Get("Tracestate"), ok.span.trace_state);
  EXPECT_EQ(out.Get("Baggage"), ok.baggage);

  // A malformed tracestate is dropped but the parent stays; malformed
  // baggage is dropped whole.
  PropagationContext bad = Extract("tracecontext,baggage",
                                   {{"traceparent", tp}, {"tracestate", "Upper=1"}, {"baggage", "a=1,,b=2"}});
  // The upper-case key costs only the tracestate, while the empty member between the two commas
  // costs the whole baggage, "a=1" included.
  EXPECT_TRUE(bad.span.IsValid());
  EXPECT_EQ(bad.span.trace_state, "");
  EXPECT_EQ(bad.baggage, "");
  // Well formed but 9002 bytes long, so it is refused for its size.
  EXPECT_EQ(Extract("baggage", {{"baggage", "k=" + std::string(9000, 'v')}}).baggage, "");
  // tracestate of its own, without a valid traceparent, is ignored.
  EXPECT_EQ(Extract("tracecontext", {{"tracestate", "a=1"}}).span.trace_state, "");
}

// Both fields are valid and carry different trace IDs, so the ID that comes out tells which
// propagator ran last.
TEST(Propagation, ListOrderAndNames) {
  const std::string tp = "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01";
  const std::string other = "11111111111111111111111111111111-2222222222222222-1";
  // A later propagator that finds a context wins.
  EXPECT_EQ(HexID(Extract("tracecontext,b3", {{"traceparent", tp}, {"b3", other}}).span.trace_id),
            "11111111111111111111111111111111");
  // Same fields, reversed list: now the traceparent wins.
  EXPECT_EQ(HexID(Extract("b3,tracecontext", {{"traceparent", tp}, {"b3", other}}).span.trace_id), kTrace);
  // One that finds nothing leaves the earlier one's.
  EXPECT_EQ(HexID(Extract("tracecontext,b3", {{"traceparent", tp}}).span.trace_id), kTrace);

  // Unset means trace context and baggage.
  EXPECT_TRUE(Extract("", {{"traceparent", tp}}).span.IsValid());
  EXPECT_EQ(Extract("", {{"baggage", "a=1"}}).baggage, "a=1");

  // One unknown name spoils the list even after a known one, and the message quotes it without the
  // leading space.
  Result<PropagatorPtr> bad = NewPropagator("tracecontext, zipkin");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("unsupported propagator \"zipkin\""));
  // Answers "x" to whatever variable is asked for; the error must then say which variable held the
  // bad list.
  Result<PropagatorPtr> env = PropagatorFromEnv([](std::string_view) { return std::optional<std::string>("x"); });
  ASSERT_FALSE(env.ok());
  EXPECT_THAT(env.error().message(), HasSubstr("OTEL_PROPAGATORS"));
}

// A repeat among 1000 random 128-bit IDs is so unlikely that one would point to a broken
// generator.
TEST(IDs, RandomAndNeverZero) {
  std::map<std::string, int> seen;
  for (int i = 0; i < 1000; ++i) {
    TraceID t = NewTraceID();
    SpanID s = NewSpanID();
    EXPECT_TRUE(IsValidID(t));
    EXPECT_TRUE(IsValidID(s));
    ++seen[HexID(t)];
  }
  // The map's keys are the distinct trace IDs; span IDs are only checked for being non-zero.
  EXPECT_EQ(seen.size(), 1000u);
  // "abc" gets 13 zeros in front to reach the 16 digits of an 8-byte ID.
  EXPECT_EQ(ParseHexIDPadded<8>("abc"), ParseHexID<8>("0000000000000abc"));
  EXPECT_FALSE(ParseHexID<8>("0000000000000ABC"));
  EXPECT_TRUE(ParseHexID<8>("0000000000000ABC", /*any_case=*/true));
}

}  // namespace
}  // namespace ferni::lib::trace
