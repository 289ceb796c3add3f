#include "server/io/accepted.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace server {
namespace {

// A connection to `connectTo`, from `from` when given, to a listener of `family` on `listenOn`:
// the peer's name as the listener's side sees it, and as it should read (the client's own
// address, by inet_ntop).
struct Named {
  std::string got, want;
};

Named nameOf(int family, const char* listenOn, const char* connectTo, const char* from = nullptr) {
  base::UniqueFd listener(socket(family, SOCK_STREAM, 0));
  // The zeroed address leaves the port at 0, so bind picks a free one; getsockname below then
  // overwrites this with the port chosen.
  sockaddr_storage at{};
  socklen_t length;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(at);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, listenOn, &a.sin_addr);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(at);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, listenOn, &a.sin6_addr);
    // With IPV6_V6ONLY off, a listener on "::" also takes IPv4 clients, whose addresses it sees as
    // ::ffff:a.b.c.d.
    const int off = 0;
    setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    length = sizeof a;
  }
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&at), length) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    return {"no listener", ""};
  }
  // The client's family follows the address it connects to, not the listener's: the mapped case
  // pairs an AF_INET6 listener with an AF_INET client.
  const bool v6 = std::string(connectTo).find(':') != std::string::npos;
  base::UniqueFd client(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  sockaddr_storage to{};
  // Still in network byte order, so it is copied into the target address without htons.
  const auto port = family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(at).sin6_port;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    inet_pton(AF_INET6, connectTo, &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = port;
    inet_pton(AF_INET, connectTo, &a.sin_addr);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      bind(client.get(), reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
  }
  // Completes before accept is called, since the kernel queues the connection in the listen
  // backlog; one thread can therefore play both sides.
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&to),
              v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
    // An empty want never equals this text, so a failed connection fails the comparison.
    return {"no connection", ""};
  }
  sockaddr_storage mine{};
  socklen_t mineLength = sizeof mine;
  getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &mineLength);
  char text[INET6_ADDRSTRLEN] = {};
  unsigned myPort;
  if (v6) {
    const auto& a = reinterpret_cast<sockaddr_in6&>(mine);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    myPort = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<sockaddr_in&>(mine);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    myPort = ntohs(a.sin_port);
  }
  const base::UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
  const std::string host = v6 ? "[" + std::string(text) + "]" : text;
  return {peerName(accepted.get()), host + ":" + std::to_string(myPort)};
}

TEST(PeerName, AsLogLinesGiveIt) {
  const Named v4 = nameOf(AF_INET, "127.0.0.1", "127.0.0.1");
  EXPECT_EQ(v4.got, v4.want);
  const Named other = nameOf(AF_INET, "127.0.0.1", "127.0.0.1", "127.10.200.3");  // other lengths
  EXPECT_EQ(other.got, other.want);
  const Named mapped = nameOf(AF_INET6, "::", "127.0.0.1");  // v4-mapped, written as v4
  // A machine without IPv6 gets no listener, which skips the case instead of failing it.
  if (mapped.got != "no listener") {
    EXPECT_EQ(mapped.got, mapped.want);
  }
  const Named v6 = nameOf(AF_INET6, "::1", "::1");
  if (v6.got != "no listener") {
    EXPECT_EQ(v6.got, v6.want);
  }
  // getpeername fails on descriptor -1, which takes the fallback name.
  EXPECT_EQ(peerName(-1), "unknown peer");
}

// The highest descriptor this process has open.
int highestOpen() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Under a limit just above the descriptors in use, connections take descriptors (each /dev/null
// standing for an accepted socket) until one falls in the reserve and is closed: then exactly
// the reserve is free for the handlers' files.
TEST(DescriptorReserve, LeavesItsDescriptorsFreeForTheHandlers) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr int kReserved = 3, kRoom = 10;
  const int limit = highestOpen() + 1 + kRoom;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  const DescriptorReserve reserve(kReserved);
  std::vector<base::UniqueFd> connections, files;
  int refused = -1;
  while (refused < 0 && connections.size() < static_cast<std::size_t>(limit)) {
    base::UniqueFd accepted(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(accepted);
    if (!reserve.admits(accepted.get())) {
      refused = accepted.get();  // closed as it goes
    } else {
      connections.push_back(std::move(accepted));
    }
  }
  EXPECT_EQ(refused, limit - kReserved);
  for (int i = 0; i < kReserved; ++i) {
    files.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(files.back()) << "the handler's file " << i + 1 << " of " << kReserved;
  }
  EXPECT_LT(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);  // the reserve, and no more
  EXPECT_EQ(errno, EMFILE);

  connections.clear();
  files.clear();
  setrlimit(RLIMIT_NOFILE, &saved);
  // Read once, when made: a limit changed since leaves the reserve where it was.
  EXPECT_FALSE(reserve.admits(limit - kReserved));
  EXPECT_TRUE(reserve.admits(limit - kReserved - 1));
}

}  // namespace
}  // namespace server
