/*
 * Carries an accepted entry from the level check to the output. Check puts a core on the
 * CheckedEntry's list, and CheckedEntry::Write then calls each listed core, reports failures, and
 * ends the process if the entry demands it. IOCore encodes into a scratch buffer and hands the
 * finished text to its writer; Nop accepts nothing.
 */
#include "lib/log/core.h"

#include <cstdlib>

#include "lib/log/scratch_buffer.h"

namespace ferni::lib::log {
namespace {

class IOCore final : public Core {
 public:
  IOCore(std::shared_ptr<const Encoder> enc, WriteSyncerPtr out, Level min)
      : enc_(std::move(enc)), out_(std::move(out)), min_(min) {}

  bool Enabled(Level level) const override { return level >= min_; }

  // Fields go into a clone, so loggers that share this core don't see them; the writer and level
  // are shared with the new core. Without fields the core returns itself, which requires that a
  // shared_ptr already owns it.
  CorePtr With(std::span<const Field> fields) const override {
    if (fields.empty()) return shared_from_this();
    std::unique_ptr<Encoder> clone = enc_->Clone();
    for (const Field& f : fields) f.AddTo(*clone);
    return std::make_shared<IOCore>(std::move(clone), out_, min_);
  }

  void Check(const Entry& entry, CheckedEntry& ce) const override {
    if (Enabled(entry.level)) ce.AddCore(this);
  }

  // The entry is encoded completely before the writer is called, so an encoding error writes
  // nothing.
  lib::Error Write(const Entry& entry, std::span<const Field> fields) const override {
    ScratchBuffer buf;
    if (lib::Error err = enc_->EncodeEntry(entry, fields, buf.str())) return err;
    if (lib::Error err = out_->Write(buf.str())) return err;
    if (entry.level > Level::kError) (void)out_->Sync();
    return {};
  }

  lib::Error Sync() const override { return out_->Sync(); }

 private:
  std::shared_ptr<const Encoder> enc_;
  WriteSyncerPtr out_;
  Level min_;
};

class Nop final : public Core {
 public:
  bool Enabled(Level) const override { return false; }
  CorePtr With(std::span<const Field>) const override { return shared_from_this(); }
  void Check(const Entry&, CheckedEntry&) const override {}
  lib::Error Write(const Entry&, std::span<const Field>) const override { return {}; }
  lib::Error Sync() const override { return {}; }
};

// Results are ignored because there is no further place to report a failure to.
void reportWriteError(WriteSyncer& out, const Entry& entry, const lib::Error& err) {
  std::string line = entry.time.String();
  line += " write error: ";
  line += err.message();
  line.push_back('\n');
  (void)out.Write(line);
  (void)out.Sync();
}

}  // namespace

// The first four cores need no allocation. The fifth, index 4, goes to more_[0], which is the
// offset core() subtracts when reading.
void CheckedEntry::AddCore(const Core* c) {
  if (count_ < inline_.size()) inline_[count_] = c;
  else more_.push_back(c);
  count_++;
}

void CheckedEntry::Write(std::span<const Field> fields) {
  if (!stack_.empty()) entry.stack = stack_;
  WriteSyncer& err_out = error_output_ != nullptr ? *error_output_ : *StderrWriter();
  const size_t n = count_;
  count_ = 0;  // a second Write writes nothing
  // A core that fails doesn't keep the following ones from getting the entry.
  for (size_t i = 0; i < n; i++)
    if (lib::Error err = core(i)->Write(entry, fields)) reportWriteError(err_out, entry, err);
  more_.clear();

  // This comes last so that the cores have the entry before the process ends.
  switch (after_) {
    case After::kNone:
      return;
    case After::kAbort: {
      std::string line = "panic: ";
      line += entry.message;
      line.push_back('\n');
      (void)err_out.Write(line);
      std::abort();
    }
    case After::kExit:
      std::exit(1);
  }
}

CorePtr NewCore(std::unique_ptr<Encoder> encoder, WriteSyncerPtr out, Level min_level) {
  return std::make_shared<IOCore>(std::move(encoder), std::move(out), min_level);
}

CorePtr NopCore() {
  // The pointer is never deleted, so the core outlives static destruction, and every caller gets
  // the same instance.
  static const auto* nop = new CorePtr(std::make_shared<Nop>());
  return *nop;
}

}  // namespace ferni::lib::log
