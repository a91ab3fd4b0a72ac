/*
 * Implements the three built-in log destinations and picks the encoding for logs that configure
 * none. Each opener wraps a library stream through NotClosable, so closing a log's writer leaves
 * open a stream that the whole process shares. The choice of encoding depends on two process-wide
 * atomics, one for the terminal and one for colours, which tests may override.
 */
#include "ferni/logging_writers.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "lib/log/encoder_config.h"

namespace ferni {

FERNI_REGISTER_MODULE(StdoutWriter);
FERNI_REGISTER_MODULE(StderrWriter);
FERNI_REGISTER_MODULE(DiscardWriter);

namespace {

class NotClosableWriter final : public WriteCloser {
 public:
  explicit NotClosableWriter(lib::log::WriteSyncerPtr inner) : inner_(std::move(inner)) {}
  Error Write(std::string_view bytes) override { return inner_->Write(bytes); }
  Error Sync() override { return inner_->Sync(); }
  Error Close() override { return {}; }

 private:
  lib::log::WriteSyncerPtr inner_;
};

std::atomic<int> g_stderr_terminal_override{-1};

bool colorsFromEnvironment() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  // TERM is compared only when it is not null, because a string_view cannot be built from a null
  // pointer. A missing TERM allows colours.
  return term == nullptr || std::string_view(term) != "xterm-mono";
}

std::atomic<bool>& colorFlag() {
  // The environment is read on the first call, whether that comes from LogColorsEnabled or from
  // the test setter; changing it later has no effect.
  static std::atomic<bool> flag{colorsFromEnvironment()};
  return flag;
}

}  // namespace

WriteCloserPtr NotClosable(lib::log::WriteSyncerPtr inner) {
  return std::make_shared<NotClosableWriter>(std::move(inner));
}

ModuleInfo StdoutWriter::FerniModule() const { return MakeModuleInfo<StdoutWriter>("ferni.logging.writers.stdout"); }
Result<WriteCloserPtr> StdoutWriter::OpenWriter() { return NotClosable(lib::log::StdoutWriter()); }

ModuleInfo StderrWriter::FerniModule() const { return MakeModuleInfo<StderrWriter>("ferni.logging.writers.stderr"); }
Result<WriteCloserPtr> StderrWriter::OpenWriter() { return NotClosable(lib::log::StderrWriter()); }

ModuleInfo DiscardWriter::FerniModule() const {
  return MakeModuleInfo<DiscardWriter>("ferni.logging.writers.discard");
}
Result<WriteCloserPtr> DiscardWriter::OpenWriter() { return NotClosable(lib::log::DiscardWriter()); }

bool IsWriterStandardStream(const WriterOpener& writer) {
  // Goes by the dynamic type, so a module of another type does not count even if its key is
  // "std:out".
  return dynamic_cast<const StdoutWriter*>(&writer) != nullptr ||
         dynamic_cast<const StderrWriter*>(&writer) != nullptr;
}

bool StderrIsTerminal() {
  // Loaded once, so that both comparisons see the same value.
  const int forced = g_stderr_terminal_override.load();
  if (forced >= 0) return forced == 1;
  return ::isatty(STDERR_FILENO) == 1;
}

void SetStderrIsTerminalForTest(int value) { g_stderr_terminal_override.store(value); }

bool LogColorsEnabled() { return colorFlag().load(); }
void SetLogColorsEnabledForTest(bool on) { colorFlag().store(on); }

std::unique_ptr<lib::log::Encoder> newDefaultProductionLogEncoder(const WriterOpener& writer) {
  // The production settings; the console separator among them is a tab.
  lib::log::EncoderConfig config = lib::log::ProductionEncoderConfig();
  // Standard error decides for standard output too: with stdout sent to a file and stderr on a
  // terminal, a stdout log still gets console lines.
  if (IsWriterStandardStream(writer) && StderrIsTerminal()) {
    config.time_form = lib::log::TimeFormNamed("wall_milli", false);
    config.level_form = LogColorsEnabled() ? lib::log::LevelForm::kColor : lib::log::LevelForm::kLower;
    return lib::log::NewConsoleEncoder(std::move(config));
  }
  return lib::log::NewJSONEncoder(std::move(config));
}

}  // namespace ferni
