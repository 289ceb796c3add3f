#include "server/io/listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

// The bounds of a port given as a number: 0 (the kernel chooses) to 65535, however many leading
// zeros it is written with. A port in range may still fail to bind (port 1 needs the privilege
// to, 65535 may be taken): what matters is that it gets past the check to bind.
TEST(OpenListener, TakesEveryPortFromZeroTo65535) {
  struct Case {
    const char* port;
    int number;  // -1: not a port
  };
  const std::vector<Case> cases = {
      {"0", 0},          {"1", 1},           {"65535", 65535},  {"65536", -1},
      {"065535", 65535}, {"00", 0},          {"0000000001", 1}, {"0065536", -1},
      {"99999", -1},     {"4294967297", -1}, {"", 0},
  };
  for (const Case& c : cases) {
    const std::string address = std::string("127.0.0.1:") + c.port;
    SCOPED_TRACE(address);
    base::Result<Listener> listener = openListener(address);
    if (c.number < 0) {
      ASSERT_FALSE(listener);
      EXPECT_EQ(listener.error(), "listen tcp " + address + ": unknown port " + c.port);
    } else if (listener) {
      EXPECT_TRUE(listener->fd);
      if (c.number == 0) {
        EXPECT_GT(listener->port, 0);
      } else {
        EXPECT_EQ(listener->port, c.number);
      }
    } else {
      EXPECT_EQ(listener.error().rfind("listen tcp " + address + ": bind: ", 0), 0u)
          << listener.error();
    }
  }
}

}  // namespace
}  // namespace server
