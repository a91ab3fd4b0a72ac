/*
 * Turns records logged through a Slogger into entries of a structured-logging core. Slogger::write
 * builds a record and gives it to the handler, which maps the level, asks the core through Check,
 * and writes the attributes as fields only if some core accepted. Handlers are not changed after
 * construction: WithAttrs and WithGroup return new ones that share the options. Group names wait
 * in the handler until an attribute needs them, so a group that stays empty leaves no trace in the
 * output.
 */
#include "lib/log/slog.h"

#include "lib/log/stacktrace.h"
#include "lib/time/clock.h"

namespace ferni::lib::log {
namespace {

class GroupObject final : public ObjectMarshaler {
 public:
  explicit GroupObject(std::vector<Field> attrs) : attrs_(std::move(attrs)) {}
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    for (const Field& f : attrs_) f.AddTo(enc);
    return {};
  }

 private:
  std::vector<Field> attrs_;
};

class CoreSlogHandler final : public SlogHandler {
 public:
  CoreSlogHandler(CorePtr core, std::shared_ptr<const CoreSlogOptions> options, std::vector<std::string> groups)
      : core_(std::move(core)), options_(std::move(options)), groups_(std::move(groups)) {}

  bool Enabled(const SlogContext&, SlogLevel level) const override { return core_->Enabled(LevelOfSlog(level)); }

  lib::Error Handle(const SlogContext&, const SlogRecord& record) const override {
    Entry entry;
    entry.level = LevelOfSlog(record.level);
    entry.time = record.time;
    entry.logger_name = options_->name;
    entry.message = record.message;
    CheckedEntry ce(entry);
    core_->Check(ce.entry, ce);
    if (!ce.HasCores()) return {};
    // Caller and stack are filled in only after a core has accepted the entry, so dropped records
    // don't pay for a stack walk.
    if (options_->add_caller) {
      ce.entry.caller.defined = true;
      ce.entry.caller.file = record.source.file_name();
      ce.entry.caller.line = static_cast<int>(record.source.line());
      ce.entry.caller.function = record.source.function_name();
    }
    // Frames left out: this function and Slogger::write.
    if (options_->stack_level && entry.level >= *options_->stack_level) ce.SetStack(CaptureStack(2));
    std::vector<Field> fields;
    // Room for the worst case: every attribute kept, plus one namespace for each pending group.
    fields.reserve(record.attrs.size() + groups_.size());
    appendInGroups(record.attrs, fields);
    ce.Write(fields);
    return {};
  }

  SlogHandlerPtr WithAttrs(std::span<const Field> attrs) const override {
    std::vector<Field> fields;
    fields.reserve(attrs.size() + groups_.size());
    // With "g" pending and w=2 given, the core receives Namespace("g") and then w, and the new
    // handler has nothing pending. If all attributes are skips, nothing opens and the groups stay
    // pending.
    const bool opened = appendInGroups(attrs, fields);
    // Groups opened by these fields stay open in the core; later attributes
    // land inside them without opening them again.
    return std::make_shared<CoreSlogHandler>(core_->With(fields), options_,
                                             opened ? std::vector<std::string>() : groups_);
  }

  SlogHandlerPtr WithGroup(std::string_view name) const override {
    std::vector<std::string> groups = groups_;
    groups.emplace_back(name);
    return std::make_shared<CoreSlogHandler>(core_, options_, std::move(groups));
  }

 private:
  // Appends the attributes, preceded by the pending groups as namespaces
  // once there is an attribute to put in them. Returns whether it opened
  // them.
  bool appendInGroups(std::span<const Field> attrs, std::vector<Field>& out) const {
    // Starts out true when no group is pending, so that the loop only copies attributes.
    bool opened = groups_.empty();
    for (const Field& a : attrs) {
      if (a.kind() == FieldKind::kSkip) continue;
      if (!opened) {
        for (const std::string& g : groups_) out.push_back(Namespace(g));
        opened = true;
      }
      out.push_back(a);
    }
    return opened && !groups_.empty();
  }

  CorePtr core_;
  std::shared_ptr<const CoreSlogOptions> options_;
  std::vector<std::string> groups_;  // opened by WithGroup and not yet written
};

}  // namespace

Level LevelOfSlog(SlogLevel level) {
  const int l = static_cast<int>(level);
  // Tested from the highest threshold down, so a level between two names takes the lower one: 5 is
  // below 8 but not below 4, hence warn.
  if (l >= static_cast<int>(SlogLevel::kError)) return Level::kError;
  if (l >= static_cast<int>(SlogLevel::kWarn)) return Level::kWarn;
  if (l >= static_cast<int>(SlogLevel::kInfo)) return Level::kInfo;
  return Level::kDebug;
}

const SlogContext& BackgroundSlogContext() {
  static const SlogContext background;
  return background;
}

Field Group(FieldKey key, std::vector<Field> attrs) {
  bool any = false;
  // Skipped attributes count as absent. An inner group that came out empty is itself a Skip, so a
  // group holding nothing but empty groups disappears too.
  for (const Field& a : attrs) any = any || a.kind() != FieldKind::kSkip;
  if (!any) return Skip();
  auto group = std::make_shared<const GroupObject>(std::move(attrs));
  if (key.view().empty()) return Inline(std::move(group));
  return Object(key, std::move(group));
}

Slogger Slogger::With(std::span<const Field> attrs) const {
  if (attrs.empty()) return *this;
  return Slogger(handler_->WithAttrs(attrs));
}

Slogger Slogger::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  return Slogger(handler_->WithGroup(name));
}

// Kept out of line so that it has a stack frame of its own: Handle leaves out exactly two frames,
// its own and this one. The record's attributes are a view of the caller's array, so a handler
// that wants them after Handle returns must copy them.
[[gnu::noinline]] void Slogger::write(const SlogContext& ctx, SlogLevel level, const Message& msg,
                                      std::span<const Field> attrs) const {
  SlogRecord record;
  record.time = lib::Now();
  record.level = level;
  record.message = msg.text;
  record.source = msg.where;
  record.attrs = attrs;
  (void)handler_->Handle(ctx, record);
}

SlogHandlerPtr NewCoreSlogHandler(CorePtr core, CoreSlogOptions options) {
  // A null core becomes a no-op core, because the handler dereferences core_ without testing it.
  return std::make_shared<CoreSlogHandler>(core ? std::move(core) : NopCore(),
                                           std::make_shared<const CoreSlogOptions>(std::move(options)),
                                           std::vector<std::string>());
}

}  // namespace ferni::lib::log
