// The client side of the admin endpoint: commands reach a running instance
// only through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/header.h"

namespace ferni::cmd {

// The largest successful response body that AdminAPIRequest reads.
inline constexpr int64_t kMaxAdminResponse = 64 << 20;
// Of an error reply, only this much is read into the error text.
inline constexpr int64_t kMaxAdminErrorBody = 2 << 20;

struct AdminResponse {
  int status = 0;
  lib::http::Header header;
  std::string body;
};

// Sends one request to the admin endpoint at address (network address form:
// TCP host and one port, a unix socket path with an optional permission
// suffix, or a file descriptor) and reads the response. Blocks the calling
// thread, which must not be a loop of the process runtime. A status of 400
// or more is an error: "ferni responded with error: HTTP %d: %s" with at most
// 2 MiB of the body.
lib::Result<AdminResponse> AdminAPIRequest(std::string_view address, std::string_view method, std::string_view path,
                                           const lib::http::Header* headers, std::optional<std::string> body);

// The admin address to use: the flag's value when set; else, with a
// configuration file, the "admin" "listen" of its document (loaded with
// LoadConfig when not given); else the default admin address.
lib::Result<std::string> DetermineAdminAPIAddress(std::string_view address, std::string_view config_json,
                                                  std::string_view config_file, std::string_view adapter);

}  // namespace ferni::cmd
