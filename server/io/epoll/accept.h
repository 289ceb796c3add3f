// The epoll transport's accept loop and its watch for the stop signals, on the first worker's
// event loop, above the seam (epoll/seam.h).
//
// A temporary failure to accept (out of descriptors, say) is logged and retried after a delay
// that doubles from 5 ms to 1 s while accepting keeps failing (accept_backoff.h); the other
// connections are served meanwhile; a socket its host does not admit (one that took a descriptor
// of the reserve, accepted.h) is closed and counts as such a failure. A stop signal closes the
// listening socket, which ends the accept loop, and lets the connections finish within their grace
// (stop.h); a second signal ends serving at once.
//
// `Host` is what serving is for the loop: `bool stopping` (set here on a stop signal),
// `admits(Socket&)` (whether to serve a new connection), `handOver(Socket)` (a new
// connection, to serve), `end(Stopped)` (serving ends), `live()` (how many connections are left).
// Accepting and its host must outlive the event loop's run; all of it runs on that loop's thread.
#ifndef SERVER_IO_EPOLL_ACCEPT_H_
#define SERVER_IO_EPOLL_ACCEPT_H_

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "server/io/accept_backoff.h"
#include "server/io/epoll/seam.h"
#include "server/io/stop.h"
#include "server/limits.h"

namespace server::epoll {

template <Acceptor A, class Host>
class Accepting {
 public:
  Accepting(A& acceptor, Host& host) : acceptor_(acceptor), host_(host) {}
  Accepting(const Accepting&) = delete;
  Accepting& operator=(const Accepting&) = delete;

  void start() {
    accept();
    if (acceptor_.watchesSignals()) acceptor_.waitSignal([this](int error) { signalled(error); });
  }

 private:
  using Socket = typename A::Socket;
  using Clock = typename A::Clock;

  void accept() {
    acceptor_.accept([this](int error, Socket socket) { accepted(error, std::move(socket)); });
  }
  void accepted(int error, Socket socket) {
    if (host_.stopping) return;
    if (error == 0 && !host_.admits(socket)) error = EMFILE;  // closed as `socket` goes
    if (error == 0) {
      backoff_.template succeeded<Clock>();
      host_.handOver(std::move(socket));
      return accept();
    }
    if (!AcceptBackoff::isTemporary(error)) {
      return host_.end({"accept: " + std::system_category().message(error), 0});
    }
    backoffTimer_.wait(backoff_.failed(error, Clock::now()), [this](int) {
      if (!host_.stopping) accept();
    });
  }

  void signalled(int error) {
    signal_ = error ? 0 : acceptor_.takeSignal();
    if (signal_ == 0) return;  // the signals are left as they are
    host_.stopping = true;
    acceptor_.close();
    grace_.emplace(Clock::now());
    graceTick();
  }
  void graceTick() {
    if (grace_->over(host_.live(), Clock::now()) || acceptor_.takeSignal() != 0) {
      return host_.end({{}, signal_});
    }
    graceTimer_.wait(kStopCheckInterval, [this](int) { graceTick(); });
  }

  A& acceptor_;
  Host& host_;
  AcceptBackoff backoff_;
  typename A::Timer backoffTimer_{acceptor_};
  typename A::Timer graceTimer_{acceptor_};
  std::optional<StopGrace> grace_;
  int signal_ = 0;
};

}  // namespace server::epoll

#endif  // SERVER_IO_EPOLL_ACCEPT_H_
