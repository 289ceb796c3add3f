// The bot service: reads the command line, routes "/arena" to the page and every other path to
// the bot, and serves until listening fails or a stop signal ends it.
#include <signal.h>

#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "bot/arena.h"
#include "bot/bot.h"
#include "server/server.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const base::Flags flags = base::parseFlags(argc > 0 ? argv[0] : "tictactoe-bot", args);
  if (flags.exitCode >= 0) {
    base::writeStderr(flags.message);
    return flags.exitCode;
  }
  // Constant, and static: every connection's session reads them until serving ends.
  static const server::Route routes[] = {
      {"/arena", bot::arena},
      {"/", bot::parseQuery},
  };
  const server::Stopped stopped = server::serve(flags.listenAddr, routes);
  if (stopped.signal != 0) server::dieBy(stopped.signal);
  base::logFatal(stopped.failure);
}
