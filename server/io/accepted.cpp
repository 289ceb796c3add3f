#include "server/io/accepted.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/limits.h"

namespace server {

bool configureForConnections(int fd) {
  const int on = 1, period = kKeepAliveSeconds;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::string peerName(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  const std::string port = std::to_string(ntohs(v6->sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + port;
  }
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  std::string name = "[" + std::string(text);
  if (char zone[IF_NAMESIZE]; v6->sin6_scope_id != 0) {  // a link-local peer: "[fe80::1%eth0]"
    name += '%';
    name += if_indextoname(v6->sin6_scope_id, zone) ? zone : std::to_string(v6->sin6_scope_id);
  }
  return name + "]:" + port;
}

}  // namespace server
