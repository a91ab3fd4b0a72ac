// Posting forms through the client: URL-encoded values, or a multipart body
// of values and local files built in memory.
#include "lib/async/blocking.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "modules/fernihttp/reverseproxy/fastcgi/client.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

namespace {

// Files read into a multipart body at most.
constexpr size_t kMaxFormFile = 64 << 20;

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

lib::async::Task<lib::Result<lib::http::ResponsePtr>> client::PostForm(envVars& env, const FormValues& values) {
  lib::http::Values v;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) v.Add(name, value);
  }
  std::string encoded = v.Encode();
  const int64_t length = static_cast<int64_t>(encoded.size());
  lib::http::BodyPtr body = lib::http::BodyFromString(std::move(encoded));
  co_return co_await Post(env, "POST", "application/x-www-form-urlencoded", body.get(), length);
}

lib::async::Task<lib::Result<lib::http::ResponsePtr>> client::PostFile(envVars& env, const FormValues& values,
                                                                       const std::map<std::string, std::string>& files) {
  lib::Result<std::string> random = lib::CryptoRandBytes(30);
  if (!random) co_return random.error();
  std::string boundary;
  for (unsigned char c : *random) boundary += lib::Sprintf("%02x", static_cast<int>(c));
  std::string out;
  auto part = [&](std::string_view headers) {
    out += out.empty() ? "--" : "\r\n--";
    out += boundary;
    out += "\r\n";
    out += headers;
    out += "\r\n";
  };
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      part("Content-Disposition: form-data; name=" + quoted(name) + "\r\n");
      out += value;
    }
  }
  for (const auto& [field, path] : files) {
    // (Read off the loop: a file may be large or on a slow disk.)
    // (Named: g++ 12 may destroy a temporary that lives across a co_await twice.)
    auto read = [p = path] { return lib::ReadFile(p, kMaxFormFile); };
    lib::Result<std::string> contents = co_await lib::async::RunBlocking(std::move(read));
    if (!contents) co_return contents.error();
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    part("Content-Disposition: form-data; name=" + quoted(field) + "; filename=" + quoted(base) +
         "\r\nContent-Type: application/octet-stream\r\n");
    out += *contents;
  }
  out += "\r\n--" + boundary + "--\r\n";
  const int64_t length = static_cast<int64_t>(out.size());
  lib::http::BodyPtr body = lib::http::BodyFromString(std::move(out));
  const std::string type = "multipart/form-data; boundary=" + boundary;
  co_return co_await Post(env, "POST", type, body.get(), length);
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
