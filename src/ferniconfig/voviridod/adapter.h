// The config adapter for Voviridods: parses the text, has a server type
// build the JSON configuration document from the server blocks, and warns
// when the text is not in canonical layout.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/configadapters.h"
#include "ferniconfig/voviridod/parser.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::voviridod {

// The configuration document a server type builds: any value the JSON
// encoder writes (a record with a field table, or a generic json::Value).
// An empty document encodes as null.
class ConfigDocument {
 public:
  ConfigDocument() = default;
  template <class T>
  explicit ConfigDocument(T value)
      : encode_([v = std::make_shared<const T>(std::move(value))] { return lib::json::Marshal(*v); }) {}

  lib::Result<std::string> encode() const { return encode_ ? encode_() : lib::Result<std::string>("null"); }

 private:
  std::function<lib::Result<std::string>()> encode_;
};

struct SetupResult {
  ConfigDocument config;  // ignored when error is set
  std::vector<Warning> warnings;
  lib::Error error;
};

// Turns parsed server blocks into the configuration document.
class ServerType {
 public:
  virtual ~ServerType() = default;
  // May be called from several threads at once.
  virtual SetupResult Setup(const std::vector<ServerBlock>& blocks, const AdapterOptions& options) const = 0;
};

class Adapter final : public ferniconfig::Adapter {
 public:
  explicit Adapter(std::shared_ptr<const ServerType> server_type) : server_type(std::move(server_type)) {}

  // The option "filename" (a non-empty std::string) names the input for
  // positions and relative imports; "Voviridod" otherwise.
  AdaptResult Adapt(std::string_view body, const AdapterOptions& options) const override;

  std::shared_ptr<const ServerType> server_type;
};

// The warning for a body that is not in canonical layout (line endings
// aside): it names the first line that formatting would change. Nothing
// when the body is formatted.
std::optional<Warning> FormattingDifference(std::string_view filename, std::string_view body);

}  // namespace ferni::ferniconfig::voviridod
