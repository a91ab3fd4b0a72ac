// stop and reload: requests to the admin endpoint of a running instance.
#include "cmd/admin_client.h"
#include "cmd/admin_commands.h"
#include "cmd/config_loading.h"
#include "lib/base/format.h"
#include "lib/log/logger.h"

namespace ferni::cmd {

// Loads no configuration itself: the text argument stays empty and the file and adapter names are
// passed on. A failed request is logged and also returned with code 1.
CommandResult cmdStop(const Flags& flags) {
  Result<std::string> address =
      DetermineAdminAPIAddress(flags.String("address"), "", flags.String("config"), flags.String("adapter"));
  if (!address) return {1, lib::Errorf("couldn't determine admin API address: %v", address.error())};
  Result<AdminResponse> resp = AdminAPIRequest(*address, "POST", "/stop", nullptr, std::nullopt);
  if (!resp) {
    lib::log::Log().Warn("failed using API to stop instance", lib::log::Err(resp.error()));
    return {1, resp.error()};
  }
  return {};
}

CommandResult cmdReload(const Flags& flags) {
  const std::string adapter = flags.String("adapter");
  // Loading comes first, because the address lookup gets the loaded text and a broken file then
  // stops the reload before the request.
  Result<LoadedConfig> loaded = LoadConfig(flags.String("config"), adapter);
  if (!loaded) return {1, loaded.error()};
  // LoadConfig can succeed without a file, as run allows; reload needs one to name as the source.
  if (loaded->file.empty()) return {1, lib::Error("no config file to load")};

  Result<std::string> address = DetermineAdminAPIAddress(flags.String("address"), loaded->json, loaded->file, adapter);
  if (!address) return {1, lib::Errorf("couldn't determine admin API address: %v", address.error())};

  lib::http::Header headers;
  if (flags.Bool("force")) headers.Set("Cache-Control", "must-revalidate");
  headers.Set("Ferni-Config-Source-File", loaded->file);
  headers.Set("Ferni-Config-Source-Adapter", loaded->adapter);
  // The text is moved into the request, so it must not be read after this line.
  Result<AdminResponse> resp = AdminAPIRequest(*address, "POST", "/load", &headers, std::move(loaded->json));
  if (!resp) return {1, lib::Errorf("sending configuration to instance: %v", resp.error())};
  return {};
}

}  // namespace ferni::cmd
