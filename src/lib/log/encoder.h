// Encoder: turns entries into bytes. Fields added to an encoder through the
// ObjectEncoder operations (a logger's context) appear in every entry it
// encodes afterwards; Clone copies them, so derived loggers share nothing
// mutable.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "lib/log/encoder_config.h"
#include "lib/log/entry.h"
#include "lib/log/field.h"
#include "lib/log/marshal.h"

namespace ferni::lib::log {

class Encoder : public ObjectEncoder {
 public:
  virtual std::unique_ptr<Encoder> Clone() const = 0;
  // Appends one encoded entry, line ending included, to out: the entry's
  // own elements, the fields added to this encoder, then `fields`. Safe to
  // call from many threads at once.
  virtual lib::Error EncodeEntry(const Entry& entry, std::span<const Field> fields, std::string& out) const = 0;
};

// One JSON object per line: level, time, logger name, caller, message, the
// fields, the stack trace, each only when its key is set (see EncoderConfig).
std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig config);

// Columns for people: time, level, logger name, caller and message separated
// by config.console_separator, then the fields as one JSON object with a
// blank after every colon and comma, then the stack trace on lines of its
// own.
std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig config);

}  // namespace ferni::lib::log
