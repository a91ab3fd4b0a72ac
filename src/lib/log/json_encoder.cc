/*
 * Writes a log entry as one JSON object followed by a line ending. Entry members come first, then
 * the context and entry fields, then the stack trace. An empty key in the configuration leaves its
 * member out.
 */
#include "lib/log/context_encoder.h"

namespace ferni::lib::log {
namespace {

class JSONEncoder final : public ContextEncoder {
 public:
  explicit JSONEncoder(std::shared_ptr<const EncoderConfig> config) : ContextEncoder(std::move(config), false) {}

  std::unique_ptr<Encoder> Clone() const override { return std::make_unique<JSONEncoder>(*this); }

  lib::Error EncodeEntry(const Entry& e, std::span<const Field> fields, std::string& out) const override {
    const EncoderConfig& c = *config_;
    JSONWriter w(out, c, false);
    // Pushed directly, not through AppendObject, which would put a comma after text already in the
    // buffer.
    out.push_back('{');
    // AppendLevel writes nothing for kNone, which would leave a key without a value.
    if (!c.level_key.empty() && c.level_form != LevelForm::kNone) {
      w.AddKey(c.level_key);
      w.AppendLevel(e.level);
    }
    if (!c.time_key.empty() && !e.time.IsZero()) {
      w.AddKey(c.time_key);
      w.AppendTime(e.time);
    }
    if (!e.logger_name.empty() && !c.name_key.empty()) w.AddString(c.name_key, e.logger_name);
    if (e.caller.defined && !c.caller_key.empty()) {
      w.AddKey(c.caller_key);
      w.AppendCaller(e.caller);
    }
    if (!c.message_key.empty()) w.AddString(c.message_key, e.message);
    writeFields(w, fields);
    // Closed before the stack trace, so that it stays a top-level member.
    w.CloseNamespaces();
    if (!e.stack.empty() && !c.stacktrace_key.empty()) w.AddString(c.stacktrace_key, e.stack);
    out.push_back('}');
    out += c.line_ending.empty() ? std::string_view("\n") : std::string_view(c.line_ending);
    return {};
  }
};

}  // namespace

std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig config) {
  return std::make_unique<JSONEncoder>(std::make_shared<const EncoderConfig>(std::move(config)));
}

}  // namespace ferni::lib::log
