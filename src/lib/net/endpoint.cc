/*
 * Turns a socket address of a given length into text, choosing the form by address family. Each
 * branch checks len before it reads the fields it needs, and an address that is too short or of
 * another family gives an empty string.
 */
#include "lib/net/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "lib/base/format.h"

namespace ferni::lib::net {

std::string EndpointString(const sockaddr* sa, std::size_t len) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
  // The family is read only when len covers it; a shorter address takes the default branch.
  switch (len >= sizeof(sa_family_t) ? sa->sa_family : AF_UNSPEC) {
    case AF_INET: {
      if (len < sizeof(sockaddr_in)) return {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      return Sprintf("%s:%d", buf, ntohs(in->sin_port));
    }
    case AF_INET6: {
      if (len < sizeof(sockaddr_in6)) return {};
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      const int port = ntohs(in6->sin6_port);
      // A client of a dual-stack socket shows as the IPv4 address it is.
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
        return Sprintf("%s:%d", buf, port);
      }
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      std::string host = buf;
      if (in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE];
        host += '%';
        // Falls back to the numeric scope id when no interface has that index.
        host += if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
      }
      return Sprintf("[%s]:%d", host, port);
    }
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      const size_t offset = offsetof(sockaddr_un, sun_path);
      if (len <= offset) return {};
      const size_t n = std::min(len - offset, sizeof un->sun_path);
      // An abstract name starts with a zero byte and is delimited by length, not by a terminator.
      // With n = 4, "\0abc" becomes "@abc".
      if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);
      return std::string(un->sun_path, strnlen(un->sun_path, n));
    }
    default:
      return {};
  }
}

}  // namespace ferni::lib::net
