/*
 * Plays one client of the simulated server and checks what comes back against bodies it can
 * compute for itself. The constructor draws the requests and the bodies they should bring; after
 * that each act() makes at most one move, where send() feeds the socket's input and read() drains
 * its output and runs check() over what has come so far. The route handler and the constructor
 * both build bodies with body(), so the two sides agree without sharing state. The first fault
 * found is kept, and finish() adds one for missing answers unless the peer ended early.
 */
#include "tests/sim/epoll_sim_peer.h"

#include <charconv>
#include <memory>

namespace sim {
namespace {

std::unique_ptr<server::BodyReader> generate(const server::Request& r, server::Response& w) {
  std::size_t length = 0;
  std::size_t tag = 0;
  const std::string_view q = r.rawQuery;
  const std::size_t dot = q.find('.');
  // The dot parts length from tag: "10.3" gives length 10 and tag 3. Digits that don't parse leave
  // the zeros set above.
  if (dot == std::string_view::npos) {
    w.writeHeader(404);
    return nullptr;
  }
  std::from_chars(q.data(), q.data() + dot, length);
  std::from_chars(q.data() + dot + 1, q.data() + q.size(), tag);
  w.set("Content-Type", "text/plain");
  w.write(body(length, tag));
  return nullptr;
}

constexpr server::Route kRoutes[] = {{"/", generate}};

}  // namespace

std::span<const server::Route> routes() { return kRoutes; }

std::string body(std::size_t length, std::size_t tag) {
  std::string b(length, '\0');
  // Each tag moves the first letter on by seven, so neighbouring tags give different non-empty
  // bodies: tag 2 starts at 14 % 26, which is 'o', then 'p' and 'q'.
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<char>('a' + (tag * 7 + i) % 26);
  return b;
}

Peer::Peer(World& world, std::size_t socket, std::size_t tag)
    : world_(world), socket_(socket), end_(static_cast<End>(world.pick(4))) {
  const std::size_t count = 1 + world.pick(5);
  bool closing = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = world.chance(100) ? 10000 + world.pick(120000) : world.pick(300);
    const bool close = world.chance(150);
    // At most five requests keep i below 16, so peers with different tags never share a t.
    const std::size_t t = tag * 16 + i;
    requests_ += "GET /gen?" + std::to_string(length) + "." + std::to_string(t) +
                 " HTTP/1.1\r\nHost: sim\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
    // The first closing request still gets its answer; later ones are sent, but bytes in reply to
    // them are a fault.
    if (!closing) expected_.push_back(body(length, t));
    closing = closing || close;
  }
}

std::string Peer::describe() const {
  // Indexed by the value of End, so the names must keep the enum's order.
  static constexpr const char* kEnds[] = {"after its answers", "after its requests",
                                          "closing early", "resetting early"};
  return "peer of socket " + std::to_string(socket_) + " (" + kEnds[static_cast<int>(end_)] + ", " +
         std::to_string(expected_.size()) + " answers expected, " + std::to_string(answers_) +
         " come)";
}

bool Peer::act() {
  if (done_) return false;
  World::Socket& s = socket();
  if (s.reset) {  // refused, aborted before it was accepted, or dropped unserved
    early_ = true;
    finish();
    return true;
  }
  const bool endsEarly = end_ == End::kCloseEarly || end_ == End::kResetEarly;
  const bool canSend = sent_ < requests_.size();
  // The server's end counts as readable once, after its output is drained, so that read() can
  // record it.
  const bool canRead = !s.out.empty() || (!sawEnd_ && (s.serverShut || s.serverClosed));
  // With nothing to send or read the early end is forced, so this peer can't wait for ever.
  if (endsEarly && (world_.chance(40) || (!canSend && !canRead))) {
    early_ = true;
    if (end_ == End::kResetEarly) {
      s.reset = true;
      s.in.clear();
    } else {
      s.peerShut = s.peerClosed = true;
    }
    finish();
    return true;
  }
  if (canSend && (!canRead || world_.chance(500))) {
    send();
    return true;
  }
  if (canRead) {
    read();
    return true;
  }
  // Nothing is left to send or read for now. Only the sending side shuts; the peer stays until it
  // has seen the server's end.
  if (end_ == End::kAfterRequests && !s.peerShut) {
    s.peerShut = true;
    return true;
  }
  if (end_ == End::kAfterAnswers && (answers_ == expected_.size() || sawEnd_)) {
    s.peerShut = s.peerClosed = true;
    finish();
    return true;
  }
  if (sawEnd_) {  // the server has ended: nothing more will come
    s.peerShut = s.peerClosed = true;
    finish();
    return true;
  }
  return false;
}

void Peer::send() {
  World::Socket& s = socket();
  const std::size_t rest = requests_.size() - sent_;
  const std::size_t n = world_.chance(500) ? rest : 1 + world_.pick(rest);
  // Bytes for a closed server are dropped but still count as sent, or canSend would stay true for
  // good.
  if (!s.serverClosed) s.in.append(requests_, sent_, n);
  sent_ += n;
}

void Peer::read() {
  World::Socket& s = socket();
  if (s.out.empty()) {
    sawEnd_ = true;
    return;
  }
  const std::size_t n = world_.chance(500) ? s.out.size() : 1 + world_.pick(s.out.size());
  received_.append(s.out, 0, n);
  s.out.erase(0, n);
  check();
}

void Peer::finish() {
  done_ = true;
  if (!early_ && answers_ < expected_.size() && fault_.empty()) {
    fault_ = describe() + ": the server ended with answers missing";
  }
}

void Peer::check() {
  static constexpr std::string_view kStatus = "HTTP/1.1 200 OK\r\n";
  while (fault_.empty()) {
    const std::string_view rest = std::string_view(received_).substr(checkedUpTo_);
    if (rest.empty()) return;
    if (answers_ == expected_.size()) {
      fault_ = describe() + ": bytes after its last answer";
      return;
    }
    // Both sides are cut to the shorter length, so a partial status line is judged at once: "HTT"
    // is held against the first three bytes of kStatus.
    if (rest.substr(0, kStatus.size()) != kStatus.substr(0, rest.size())) {
      fault_ = describe() + ": answer " + std::to_string(answers_) + " starts with " +
               std::string(rest.substr(0, 40));
      return;
    }
    const std::size_t headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return;
    const std::string_view head = rest.substr(0, headEnd);
    const std::size_t at = head.find("Content-Length: ");
    std::size_t length = 0;
    if (at != std::string_view::npos) {
      const char* from = head.data() + at + 16;
      std::from_chars(from, head.data() + head.size(), length);
    }
    const std::string& want = expected_[answers_];
    if (at == std::string_view::npos || length != want.size()) {
      fault_ = describe() + ": answer " + std::to_string(answers_) + " has the wrong length";
      return;
    }
    const std::string_view got = rest.substr(headEnd + 4, length);
    if (got != std::string_view(want).substr(0, got.size())) {
      fault_ = describe() + ": answer " + std::to_string(answers_) + " has the wrong bytes";
      return;
    }
    // checkedUpTo_ stays at this answer's start, so the next read parses its head again and
    // compares the longer body.
    if (got.size() < length) return;
    checkedUpTo_ += headEnd + 4 + length;
    ++answers_;
  }
}

}  // namespace sim
