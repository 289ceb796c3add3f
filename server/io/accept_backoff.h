// What the accept loop does when accepting fails, whichever transport runs it: a temporary
// failure (out of descriptors, a connection aborted before it was accepted) is logged and
// retried after a delay that doubles from 5 ms to 1 s while accepting keeps failing; one good
// accept brings it back to 5 ms. Any other failure ends serving.
//
// Belongs to the one accept loop, on its thread.
#ifndef SERVER_IO_ACCEPT_BACKOFF_H_
#define SERVER_IO_ACCEPT_BACKOFF_H_

#include <chrono>

namespace server {

class AcceptBackoff {
 public:
  // Whether accepting failed with system error `err` for the moment only.
  static bool isTemporary(int err);

  // Accepting failed with the temporary `err`: logs "http: Accept error: accept: <why>; retrying
  // in <delay>" and returns the delay to wait before accepting again.
  std::chrono::milliseconds failed(int err);

  void succeeded() { delay_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace server

#endif  // SERVER_IO_ACCEPT_BACKOFF_H_
