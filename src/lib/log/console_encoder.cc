/*
 * Builds one readable text line per entry: separated columns, then the fields as a spaced JSON
 * object, then any stack trace. EncodeEntry appends to the caller's buffer and remembers where its
 * own line began, so bytes already in the buffer don't disturb the columns. Names and messages are
 * escaped on the way in, while fields go through a JSONWriter that the base class first fills with
 * the stored context.
 */
#include "lib/log/context_encoder.h"
#include "lib/log/escape.h"

namespace ferni::lib::log {
namespace {

class ConsoleEncoder final : public ContextEncoder {
 public:
  explicit ConsoleEncoder(std::shared_ptr<const EncoderConfig> config) : ContextEncoder(std::move(config), true) {}

  std::unique_ptr<Encoder> Clone() const override { return std::make_unique<ConsoleEncoder>(*this); }

  lib::Error EncodeEntry(const Entry& e, std::span<const Field> fields, std::string& out) const override {
    const EncoderConfig& c = *config_;
    const size_t line_start = out.size();
    // Each column asks for its separator just before it writes, so a column left out leaves no
    // gap. With time and level off, the line starts with the name itself.
    auto separate = [&] {
      if (out.size() > line_start) out += c.console_separator;
    };

    if (!c.time_key.empty() && !e.time.IsZero()) {
      separate();
      AppendPlainTime(out, e.time, c.time_form);
    }
    if (!c.level_key.empty() && c.level_form != LevelForm::kNone) {
      separate();
      switch (c.level_form) {
        case LevelForm::kLower:
          out += LevelName(e.level);
          break;
        case LevelForm::kUpper:
          out += LevelCapitalName(e.level);
          break;
        // kNone was ruled out above; every form other than lower and upper ends up coloured.
        default:
          out += LevelColoredName(e.level);
      }
    }
    if (!e.logger_name.empty() && !c.name_key.empty()) {
      separate();
      AppendConsoleEscaped(out, e.logger_name);
    }
    if (e.caller.defined && !c.caller_key.empty()) {
      separate();
      e.caller.AppendTrimmedPath(out);
    }
    if (!c.message_key.empty()) {
      separate();
      AppendConsoleEscaped(out, e.message);
    }
    writeContext(fields, out, line_start);
    if (!e.stack.empty() && !c.stacktrace_key.empty()) {
      out.push_back('\n');
      out += e.stack;
    }
    out += c.line_ending.empty() ? std::string_view("\n") : std::string_view(c.line_ending);
    return {};
  }

 private:
  // The context and the entry's fields as one spaced JSON object, left out
  // when they write nothing.
  void writeContext(std::span<const Field> fields, std::string& out, size_t line_start) const {
    const size_t start = out.size();
    if (out.size() > line_start) out += config_->console_separator;
    out.push_back('{');
    const size_t members = out.size();
    // The writer appends straight into out behind the brace, so an unchanged size after closing
    // the namespaces means nothing was written, and both separator and brace are cut off again.
    JSONWriter w(out, *config_, true);
    writeFields(w, fields);
    w.CloseNamespaces();
    if (out.size() == members) {
      out.resize(start);
      return;
    }
    out.push_back('}');
  }
};

}  // namespace

std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig config) {
  return std::make_unique<ConsoleEncoder>(std::make_shared<const EncoderConfig>(std::move(config)));
}

}  // namespace ferni::lib::log
