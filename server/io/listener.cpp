#include "server/io/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/io/accepted.h"

namespace server {
namespace {

std::string systemText(int err) { return std::system_category().message(err); }

// Splits "host:port" and "[host]:port"; returns an error text, empty on success.
std::string splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // Index in `addr` of the colon before the port, set by both branches.
  std::size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == addr.size()) return "missing port in address";
    if (addr[close + 1] != ':') return "unexpected text after ']' in address";
    // For "[::1]:80", `close` is 4: the host is the 3 characters from index 1, "::1", and the
    // colon is at 5.
    host = addr.substr(1, close - 1);
    colon = close + 1;
  } else {
    // Splitting at the last colon leaves any other in the host, so an IPv6 literal without
    // brackets, as in "::1:80", is refused below rather than split by guesswork.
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
    // Digit by digit, so that leading zeros do not count against the range, and a long number
    // is refused before it could overflow.
    int n = 0;
    for (const char digit : port) {
      n = n * 10 + (digit - '0');
      if (n > 65535) return -1;
    }
    return n;
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return -1;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A socket address to listen on.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool dualStack = false;  // every IPv6 and IPv4 address

  // `netPort` is in network byte order. The family must be set already, as it decides which field
  // is written.
  void setPort(std::uint16_t netPort) {
    if (storage.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(storage).sin_port = netPort;
    } else {
      reinterpret_cast<sockaddr_in6&>(storage).sin6_port = netPort;
    }
  }
  // Every IPv4 address, where the system has no IPv6.
  void anyV4() {
    // This wipes the port too, so a caller that needs it saves it first.
    storage = {};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof v4;
    dualStack = false;
  }
};

// The address of `host` (a literal, a name to resolve, or "" for every address), without its
// port; or why not, after "lookup HOST: ".
base::Result<Address> resolveHost(const std::string& host) {
  Address a;
  // Two views of the same storage; the family is filled in once the host has parsed as that kind
  // of literal.
  auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(a.storage);
  if (host.empty()) {
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    a.length = sizeof v6;
    a.dualStack = true;
  } else if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    a.length = sizeof v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    a.length = sizeof v6;
  } else {
    addrinfo hints{};
    // Without a socket type, getaddrinfo() may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return base::Result<Address>::failure(
          "lookup " + host + ": " + (rc == EAI_SYSTEM ? systemText(errno) : gai_strerror(rc)));
    }
    const addrinfo* pick = found;  // an IPv4 address when there is one
    for (const addrinfo* i = found; i; i = i->ai_next) {
      if (i->ai_family == AF_INET) {
        pick = i;
        break;
      }
    }
    // Copied out before freeaddrinfo() releases the list that `pick` points into.
    std::memcpy(&a.storage, pick->ai_addr, pick->ai_addrlen);
    a.length = pick->ai_addrlen;
    freeaddrinfo(found);
  }
  return a;
}

// A socket listening on `a` (which becomes IPv4 alone where the system has no IPv6), or why
// not, as "CALL: REASON".
base::Result<base::UniqueFd> listenOn(Address& a) {
  // Reads errno, so it must run before another call can change it.
  const auto fail = [](const char* call) {
    return base::Result<base::UniqueFd>::failure(std::string(call) + ": " + systemText(errno));
  };
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  base::UniqueFd fd(socket(a.storage.ss_family, kType, 0));
  // Only the every-address case falls back to IPv4; an explicit IPv6 host fails instead.
  if (!fd && a.dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    const std::uint16_t netPort = reinterpret_cast<sockaddr_in6&>(a.storage).sin6_port;
    a.anyV4();
    a.setPort(netPort);
    fd.reset(socket(AF_INET, kType, 0));
  }
  if (!fd) return fail("socket");
  const int on = 1, off = 0;
  // SO_REUSEADDR lets a restarted server bind while old connections are in TIME_WAIT. IPV6_V6ONLY
  // is cleared explicitly because its default is a system setting, and before bind(), after which
  // it can't change. After the IPv4 fallback `dualStack` is false, so that option is skipped.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (a.dualStack && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    return fail("setsockopt");
  }
  if (!configureForConnections(fd.get())) return fail("setsockopt");
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0) return fail("bind");
  if (listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  return fd;
}

// The port `fd` listens on, or -1.
int portOf(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(local).sin_port);
}

}  // namespace

base::Result<Listener> openListener(std::string_view listenAddr) {
  using Failure = base::Result<Listener>;
  // ":http" splits into an empty host, meaning every address, and the service name "http".
  const std::string addr = listenAddr.empty() ? std::string(":http") : std::string(listenAddr);
  Listener listener;
  listener.what = "listen tcp " + addr;
  const std::string what = listener.what + ": ";
  std::string host, port;
  if (std::string bad = splitHostPort(addr, host, port); !bad.empty()) {
    return Failure::failure(what + "address " + addr + ": " + bad);
  }
  // Checked before the host, so that a bad port costs no name lookup.
  const int portNumber = resolvePort(port);
  if (portNumber < 0) return Failure::failure(what + "unknown port " + port);
  base::Result<Address> address = resolveHost(host);
  if (!address) return Failure::failure(what + address.error());
  address->setPort(htons(static_cast<std::uint16_t>(portNumber)));
  base::Result<base::UniqueFd> fd = listenOn(*address);
  if (!fd) return Failure::failure(what + fd.error());
  // Read back from the socket, since a requested port 0 has become a real one.
  listener.port = portOf(fd->get());
  if (listener.port < 0) return Failure::failure(what + systemText(errno));
  listener.fd = std::move(*fd);
  return listener;
}

}  // namespace server
