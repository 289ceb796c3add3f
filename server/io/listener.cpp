#include "server/io/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace server {
namespace {

std::string systemText(int err) { return std::system_category().message(err); }

// Splits "host:port" and "[host]:port"; returns an error text, empty on success.
std::string splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  std::size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == addr.size()) return "missing port in address";
    if (addr[close + 1] != ':') return "unexpected text after ']' in address";
    host = addr.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return "missing port in address";
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return "too many colons in address";
  }
  port = addr.substr(colon + 1);
  if (port.find_first_of("[]") != std::string::npos) return "unexpected bracket in address";
  return {};
}

// The port number of a decimal port or a TCP service name, or -1.
int resolvePort(const std::string& port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    if (port.size() > 5) return -1;
    const int n = std::stoi(port);
    return n <= 65535 ? n : -1;
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return -1;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace

std::string openListener(std::string_view listenAddr, int& listener) {
  const std::string addr = listenAddr.empty() ? std::string(":http") : std::string(listenAddr);
  const std::string what = "listen tcp " + addr + ": ";
  std::string host, port;
  if (std::string bad = splitHostPort(addr, host, port); !bad.empty()) {
    return what + "address " + addr + ": " + bad;
  }
  const int portNumber = resolvePort(port);
  if (portNumber < 0) {
    return what + "unknown port " + port;
  }

  sockaddr_storage storage{};
  socklen_t length = 0;
  bool dualStack = false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  const auto netPort = htons(static_cast<std::uint16_t>(portNumber));
  if (host.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = netPort;
    length = sizeof *v6;
    dualStack = true;
  } else if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = netPort;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = netPort;
    length = sizeof *v6;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return what + "lookup " + host + ": " +
             (rc == EAI_SYSTEM ? systemText(errno) : gai_strerror(rc));
    }
    const addrinfo* pick = found;  // an IPv4 address when there is one
    for (const addrinfo* a = found; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
    std::memcpy(&storage, pick->ai_addr, pick->ai_addrlen);
    length = pick->ai_addrlen;
    freeaddrinfo(found);
    if (storage.ss_family == AF_INET)
      v4->sin_port = netPort;
    else
      v6->sin6_port = netPort;
  }

  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    storage = {};
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = netPort;
    length = sizeof *v4;
    dualStack = false;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return what + "socket: " + systemText(errno);
  const int on = 1, off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (dualStack && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    const int err = errno;
    close(fd);
    return what + "setsockopt: " + systemText(err);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    const int err = errno;
    close(fd);
    return what + "bind: " + systemText(err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return what + "listen: " + systemText(err);
  }
  listener = fd;
  return {};
}

}  // namespace server
