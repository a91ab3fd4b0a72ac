// The "admin" member of the configuration document: the local admin endpoint,
// how the running configuration is saved and fetched, the server's identity
// and the remote admin endpoint.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json/record.h"
#include "lib/time/duration.h"

namespace ferni {

struct ConfigSettings {
  std::optional<bool> persist;  // absent or true: autosave after each load
  lib::json::RawJSON load_raw;  // a config loader module named by "module"
  lib::Duration load_delay;
};
FERNI_JSON_FIELDS(ConfigSettings, (persist, "persist", omitempty),
                  (load_raw, "load", omitempty, module("ferni.config_loaders", "module")),
                  (load_delay, "load_delay", omitempty));

struct IdentityConfig {
  std::vector<std::string> identifiers;
  std::optional<std::vector<lib::json::RawJSON>> issuers_raw;  // absent: one default ACME issuer
};
FERNI_JSON_FIELDS(IdentityConfig, (identifiers, "identifiers", omitempty),
                  (issuers_raw, "issuers", omitempty, module("tls.issuance", "module")));

struct AdminPermissions {
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> methods;
};
FERNI_JSON_FIELDS(AdminPermissions, (paths, "paths", omitempty), (methods, "methods", omitempty));

struct AdminAccess {
  std::vector<std::string> public_keys;
  std::vector<AdminPermissions> permissions;
};
FERNI_JSON_FIELDS(AdminAccess, (public_keys, "public_keys", omitempty), (permissions, "permissions", omitempty));

struct RemoteAdmin {
  std::string listen;
  std::vector<AdminAccess> access_control;
};
FERNI_JSON_FIELDS(RemoteAdmin, (listen, "listen", omitempty), (access_control, "access_control", omitempty));

struct AdminConfig {
  bool disabled = false;
  std::string listen;
  bool enforce_origin = false;
  std::optional<std::vector<std::string>> origins;  // absent: derived from the listen address
  std::optional<ConfigSettings> config;
  std::optional<IdentityConfig> identity;
  std::optional<RemoteAdmin> remote;
};
FERNI_JSON_FIELDS(AdminConfig, (disabled, "disabled", omitempty), (listen, "listen", omitempty),
                  (enforce_origin, "enforce_origin", omitempty), (origins, "origins", omitempty),
                  (config, "config", omitempty), (identity, "identity", omitempty),
                  (remote, "remote", omitempty));

}  // namespace ferni
