// The standard writer modules (standard output, standard error, discard)
// and the default encoding a log gets for its writer.
#pragma once

#include <memory>
#include <string>

#include "ferni/logging.h"
#include "ferni/modules.h"
#include "lib/log/encoder.h"

namespace ferni {

class StdoutWriter final : public Module, public WriterOpener {
 public:
  ModuleInfo FerniModule() const override;
  Result<WriteCloserPtr> OpenWriter() override;
  std::string String() const override { return "stdout"; }
  std::string WriterKey() const override { return "std:out"; }
};
FERNI_JSON_FIELDS(StdoutWriter);

class StderrWriter final : public Module, public WriterOpener {
 public:
  ModuleInfo FerniModule() const override;
  Result<WriteCloserPtr> OpenWriter() override;
  std::string String() const override { return "stderr"; }
  std::string WriterKey() const override { return "std:err"; }
};
FERNI_JSON_FIELDS(StderrWriter);

class DiscardWriter final : public Module, public WriterOpener {
 public:
  ModuleInfo FerniModule() const override;
  Result<WriteCloserPtr> OpenWriter() override;
  std::string String() const override { return "discard"; }
  std::string WriterKey() const override { return "discard"; }
};
FERNI_JSON_FIELDS(DiscardWriter);

// Whether the writer is the stdout or the stderr writer module.
bool IsWriterStandardStream(const WriterOpener& writer);

// Whether standard error is a terminal (asked once per call, so that tests
// can pretend with SetStderrIsTerminalForTest).
bool StderrIsTerminal();
// Overrides StderrIsTerminal: 1 yes, 0 no, -1 ask the system again.
void SetStderrIsTerminalForTest(int value);

// Whether console lines may use terminal colours: off when NO_COLOR is set
// to a non-empty value or TERM is "xterm-mono". Read once at start-up.
bool LogColorsEnabled();
void SetLogColorsEnabledForTest(bool on);

// The encoder a log gets when it configures none: console lines when it
// writes to a standard stream while standard error is a terminal, JSON
// lines otherwise.
std::unique_ptr<lib::log::Encoder> newDefaultProductionLogEncoder(const WriterOpener& writer);

// A plain writer whose Close leaves the underlying stream alone.
WriteCloserPtr NotClosable(lib::log::WriteSyncerPtr inner);

}  // namespace ferni
