/*
 * Runs fields through a RewritingEncoder into a JSON encoder and checks both the text produced and
 * the paths the rewriter was asked about. TableRewriter maps exact paths to functions and records
 * each query, while Request, Headers and Objects supply nesting through objects, a namespace and
 * an array. Rules that must not fire return conspicuous values or are counted in the record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "lib/log/encoder.h"
#include "lib/log/rewriting_encoder.h"

namespace ferni::lib::log {
namespace {

class TableRewriter final : public FieldRewriter {
 public:
  // The transparent std::less<> lets find take the string_view path without building a string.
  std::map<std::string, std::function<Field(const Field&)>, std::less<>> rules;
  mutable std::vector<std::string> seen;  // every path asked about

  bool Rewrite(std::string_view path, const Field& field, Field* out) const override {
    // Recorded before the lookup, so seen also holds paths that have no rule.
    seen.emplace_back(path);
    auto it = rules.find(path);
    if (it == rules.end()) return false;
    *out = it->second(field);
    return true;
  }
};

class Headers final : public ObjectMarshaler {
 public:
  std::vector<std::string> cookie = {"a=1", "b=2"};
  std::vector<std::string> agent = {"curl"};
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    (void)enc.AddArray("Cookie", StringArray(cookie));
    (void)enc.AddArray("User-Agent", StringArray(agent));
    return {};
  }
};

class Request final : public ObjectMarshaler {
 public:
  Headers headers;
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("uri", "/a?b=c");
    enc.OpenNamespace("ns");  // does not extend paths
    enc.AddString("remote_ip", "203.0.113.45");
    // Added after OpenNamespace, so the output has headers inside "ns" while its path stays
    // request>headers.
    return enc.AddObject("headers", headers);
  }
};

class Objects final : public ArrayMarshaler {
 public:
  Request r;
  // The object goes directly to the array's encoder, which no rewriter wraps, so its members are
  // never offered.
  lib::Error MarshalLogArray(ArrayEncoder& enc) const override { return enc.AppendObject(r); }
};

std::string rewrite(const TableRewriter& rw, std::span<const Field> fields) {
  EncoderConfig c;
  // Without these keys the line holds nothing but the fields under test.
  c.time_key.clear();
  c.level_key.clear();
  c.message_key.clear();
  std::unique_ptr<Encoder> enc = NewJSONEncoder(c);
  RewritingEncoder rewriting(*enc, rw);
  // The fields collect in enc as context, and encoding an empty entry below prints them.
  for (const Field& f : fields) f.AddTo(rewriting);
  std::string out;
  EXPECT_TRUE(enc->EncodeEntry(Entry(), {}, out).ok());
  return out;
}

TEST(RewritingEncoder, RewritesByPath) {
  TableRewriter rw;
  rw.rules["uri"] = [](const Field&) { return Skip(); };  // the top-level uri only
  // Namespaces are passed on without a question, so this rule must leave no trace.
  rw.rules["request>ns"] = [](const Field&) { return String("never", "asked"); };
  // The path lacks "ns" although the member is printed inside it.
  rw.rules["request>remote_ip"] = [](const Field& f) { return String(f.key(), "203.0.0.0"); };
  rw.rules["request>headers>Cookie"] = [](const Field& f) {
    EXPECT_EQ(f.kind(), FieldKind::kStrings);
    std::vector<std::string> hashed;
    for (const std::string& v : f.stringsValue()) hashed.push_back("#" + v);
    return Strings(f.key(), std::move(hashed));
  };
  // Paths are compared with case, so this rule must not match "Cookie".
  rw.rules["request>headers>cookie"] = [](const Field&) { return String("wrong", "case"); };
  // The rename affects the output only; the lookup used the original key n.
  rw.rules["n"] = [](const Field& f) { return f.WithKey("number"); };
  Request req;
  Objects list;
  const Field fields[] = {String("uri", "/top"), Object("request", req), Int("n", 1), Array("list", list)};
  EXPECT_EQ(rewrite(rw, fields),
            R"({"request":{"uri":"/a?b=c","ns":{"remote_ip":"203.0.0.0","headers":{"Cookie":["#a=1","#b=2"],)"
            R"("User-Agent":["curl"]}}},"number":1,"list":[{"uri":"/a?b=c","ns":{"remote_ip":"203.0.113.45",)"
            R"("headers":{"Cookie":["a=1","b=2"],"User-Agent":["curl"]}}}]})"
            "\n");
  // Cookie is written twice but asked about once: the copy inside the list has no path.
  EXPECT_EQ(std::count(rw.seen.begin(), rw.seen.end(), "request>headers>Cookie"), 1);
  EXPECT_EQ(std::count(rw.seen.begin(), rw.seen.end(), "request>ns"), 0);
  // The values handed over are untouched.
  EXPECT_EQ(req.headers.cookie, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(RewritingEncoder, AnObjectWithARewriteIsOneField) {
  TableRewriter rw;
  rw.rules["request>headers"] = [](const Field& f) {
    EXPECT_EQ(f.kind(), FieldKind::kObject);
    return String(f.key(), "hidden");
  };
  // Would drop Cookie if the headers were still walked; the rule above replaces the whole object
  // first, so this path is never asked.
  rw.rules["request>headers>Cookie"] = [](const Field&) { return Skip(); };
  Request req;
  const Field fields[] = {Object("request", req)};
  EXPECT_EQ(rewrite(rw, fields), R"({"request":{"uri":"/a?b=c","ns":{"remote_ip":"203.0.113.45","headers":"hidden"}}})" "\n");
  EXPECT_EQ(std::count(rw.seen.begin(), rw.seen.end(), "request>headers>Cookie"), 0);
}

}  // namespace
}  // namespace ferni::lib::log
