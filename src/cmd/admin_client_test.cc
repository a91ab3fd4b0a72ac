/*
 * Tests the admin client against real sockets and its address choice against a temporary
 * configuration file. OneShotServer accepts a single connection on its own thread, records the
 * request and sends a canned reply, while AdminAPIRequest blocks the test thread. A test must
 * therefore create the server before it makes the request and call request() only afterwards,
 * because that call joins the thread. listenTcp and reply supply the socket and the reply text.
 */
#include "cmd/admin_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ferni/admin.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Answers one request on a listening socket with a fixed reply and keeps
// the request's text.
class OneShotServer {
 public:
  // Takes ownership of listen_fd. The thread starts in the body, not in the initializer list,
  // because it writes request_, which is declared after thread_ and would not be constructed yet.
  OneShotServer(int listen_fd, std::string reply) : fd_(listen_fd) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      int conn = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client has connected.
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      size_t body_start = std::string::npos;
      size_t length = 0;
      // Runs until the header and the announced body have arrived. For a body of "{}", it stops
      // once in holds body_start + 2 bytes; without a Content-Length, length stays 0 and the
      // header's end suffices.
      while (body_start == std::string::npos || in.size() < body_start + length) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (body_start == std::string::npos && (body_start = in.find("\r\n\r\n")) != std::string::npos) {
          body_start += 4;
          // The search text is 16 characters long, so cl + 16 is the first digit, and stoul stops
          // at the carriage return. Lowercasing keeps offsets the same, so the position also fits
          // in.
          size_t cl = lib::ToLowerASCII(in).find("content-length: ");
          if (cl != std::string::npos) length = std::stoul(in.substr(cl + 16));
        }
      }
      // Needs no lock, since request() reads it only after joining this thread.
      request_ = in;
      (void)lib::WriteAll(conn, reply, "test");
      ::close(conn);
    });
  }
  // The shutdown comes before the join because it wakes a thread still blocked in accept;
  // otherwise the join could wait forever.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Valid once the request was answered.
  const std::string& request() {
    // Waits for the exchange to end, then puts an empty thread in place so that the destructor, or
    // a second call, again has something joinable.
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string request_;
};

// The port is left at 0, so the system picks a free one, which getsockname then reports. Listening
// starts before the function returns, so a client can connect even if the server thread has not
// reached accept.
int listenTcp(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), len), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  port = ntohs(sin.sin_port);
  return fd;
}

// The length and "Connection: close" match what OneShotServer does: one reply, then it closes the
// connection.
std::string reply(int status, std::string_view body) {
  return lib::Sprintf("HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", status, body.size(), body);
}

TEST(AdminAPIRequestTest, TcpRequestCarriesOriginAndHeaders) {
  int port;
  OneShotServer server(listenTcp(port), reply(200, "ok"));
  const std::string address = lib::Sprintf("127.0.0.1:%d", port);
  lib::http::Header extra;
  extra.Set("Cache-Control", "must-revalidate");
  // An empty value must still be sent as a header line, not dropped.
  extra.Set("Ferni-Config-Source-Adapter", "");
  extra.Set("Content-Type", "text/plain");  // extra headers replace the request's own
  Result<AdminResponse> resp = AdminAPIRequest(address, "POST", "/load", &extra, std::string("{}"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  const std::string& req = server.request();
  EXPECT_THAT(req, StartsWith("POST /load HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nOrigin: http://" + address + "\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nCache-Control: must-revalidate\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nFerni-Config-Source-Adapter: \r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nContent-Type: text/plain\r\n"));
  // Shows that the default type was replaced and not merely joined by the caller's.
  EXPECT_THAT(req, Not(HasSubstr("application/json")));
  EXPECT_TRUE(req.ends_with("\r\n\r\n{}")) << req;
}

TEST(AdminAPIRequestTest, UnixSocketWithoutOrigin) {
  // mkdtemp fills in the six X characters in place, hence the modifiable string.
  std::string dir = (std::filesystem::temp_directory_path() / "admin_client_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/admin.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  {
    // The block ends the server, with its thread and descriptor, before the directory is removed.
    OneShotServer server(fd, reply(200, ""));
    // The socket is bound to the path alone, so connecting succeeds only if the permission suffix
    // is stripped.
    Result<AdminResponse> resp = AdminAPIRequest("unix/" + path + "|0220", "POST", "/stop", nullptr, std::nullopt);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    const std::string& req = server.request();
    EXPECT_THAT(req, StartsWith("POST /stop HTTP/1.1\r\n"));
    EXPECT_THAT(req, HasSubstr("\r\nHost: 127.0.0.1\r\n"));
    EXPECT_THAT(req, Not(HasSubstr("Origin")));
    EXPECT_THAT(req, Not(HasSubstr("Content-Type")));
  }
  std::filesystem::remove_all(dir);
}

TEST(AdminAPIRequestTest, ErrorRepliesAndBadAddresses) {
  int port;
  // Ten bytes over the limit, so the expected message below proves that the text is cut at exactly
  // kMaxAdminErrorBody.
  const std::string big(kMaxAdminErrorBody + 10, 'x');
  OneShotServer server(listenTcp(port), reply(400, big));
  Result<AdminResponse> resp =
      AdminAPIRequest(lib::Sprintf("127.0.0.1:%d", port), "POST", "/stop", nullptr, std::nullopt);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "ferni responded with error: HTTP 400: " + big.substr(0, kMaxAdminErrorBody));

  // Refused while the address is parsed: two ports leave it open which one to connect to.
  resp = AdminAPIRequest("127.0.0.1:2019-2020", "POST", "/stop", nullptr, std::nullopt);
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), StartsWith("invalid admin address 127.0.0.1:2019-2020: "));
}

// The file says "localhost:3000" throughout, so any other result shows that a different source
// won.
TEST(DetermineAdminAPIAddressTest, Sources) {
  std::string dir = (std::filesystem::temp_directory_path() / "admin_address_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/c.json";
  ASSERT_FALSE(lib::WriteFile(file, R"({"admin":{"listen":"localhost:3000"},"apps":{}})", 0600));

  EXPECT_EQ(DetermineAdminAPIAddress("unix//x.sock", "", file, "").value(), "unix//x.sock");
  EXPECT_EQ(DetermineAdminAPIAddress("", "", file, "").value(), "localhost:3000");
  // The document given wins over the file, and its placeholder comes back unexpanded.
  EXPECT_EQ(DetermineAdminAPIAddress("", R"({"admin":{"listen":"{env.X}:1"}})", file, "").value(), "{env.X}:1");
  // A given document without admin settings leads to the default, not back to the file.
  EXPECT_EQ(DetermineAdminAPIAddress("", R"({"apps":{}})", file, "").value(), DefaultAdminListen());
  // Without a file name the document is never consulted.
  EXPECT_EQ(DetermineAdminAPIAddress("", R"({"admin":{"listen":":1"}})", "", "").value(), DefaultAdminListen());
  // An array where an object belongs is an error and does not fall back to the default.
  EXPECT_THAT(DetermineAdminAPIAddress("", R"({"admin":[]})", file, "").error().message(),
              StartsWith("unmarshaling admin listener address from config: "));
  // The loader's error is passed on without a prefix of its own.
  EXPECT_THAT(DetermineAdminAPIAddress("", "", dir + "/missing.json", "").error().message(),
              StartsWith("reading config from file: "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferni::cmd
