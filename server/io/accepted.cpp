#include "server/io/accepted.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <climits>
#include <cstddef>

#include "server/limits.h"

namespace server {

bool configureForConnections(int fd) {
  const int on = 1, period = kKeepAliveSeconds;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

DescriptorReserve::DescriptorReserve(long reserved) : firstReserved_(LONG_MAX) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return;
  }
  firstReserved_ = static_cast<long>(limit.rlim_cur) - reserved;
}

namespace {

// The decimal digits of `n` (at most 65535) at `p`; returns their end.
char* decimal(char* p, unsigned n) {
  char digits[5];
  std::size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0 && k < sizeof digits);
  while (k > 0) *p++ = digits[--k];
  return p;
}

// "a.b.c.d:port" for the four bytes of an IPv4 address and a port, as inet_ntop and a decimal
// port write them, without the C library's formatted printing (which costs a connection more
// than all the rest of its name).
std::string v4Name(const unsigned char* address, unsigned port) {
  char text[sizeof "255.255.255.255:65535"];
  char* p = decimal(text, address[0]);
  for (int i = 1; i < 4; ++i) {
    *p++ = '.';
    p = decimal(p, address[i]);
  }
  *p++ = ':';
  p = decimal(p, port);
  return {text, static_cast<std::size_t>(p - text)};
}

}  // namespace

std::string peerName(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unknown peer";
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return v4Name(reinterpret_cast<const unsigned char*>(&v4->sin_addr), ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    return v4Name(&v6->sin6_addr.s6_addr[12], ntohs(v6->sin6_port));
  }
  const std::string port = std::to_string(ntohs(v6->sin6_port));
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  std::string name = "[" + std::string(text);
  if (char zone[IF_NAMESIZE]; v6->sin6_scope_id != 0) {  // a link-local peer: "[fe80::1%eth0]"
    name += '%';
    name += if_indextoname(v6->sin6_scope_id, zone) ? zone : std::to_string(v6->sin6_scope_id);
  }
  return name + "]:" + port;
}

}  // namespace server
