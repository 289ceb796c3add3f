/*
 * Draws random scripts of tic-tac-toe requests and plays each one as a peer over a Link, holding
 * the bytes received against a reference. The reference comes from expectedAnswers(), which gives
 * the same requests straight to a server::Session with the same routes, so a difference points at
 * how the bytes were carried. Script::draw() fixes a peer's requests, pace and end; Peer::act()
 * then takes one step at a time, and check() and finish() keep the first fault. FixedPage puts a
 * generated arena.html in a temporary working directory for as long as it lives.
 */
#include "tests/sim/peers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "bot/arena.h"
#include "bot/bot.h"
#include "server/http/session.h"

namespace sim {
namespace {

std::string post(std::string_view body, bool close) {
  std::string r = "POST / HTTP/1.1\r\nHost: sim\r\n";
  if (close) r += "Connection: close\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string get(std::string_view method, std::string_view target, bool close) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: sim\r\n";
  if (close) r += "Connection: close\r\n";
  return r + "\r\n";
}

// A mid-game board of `cells` moves, X first, and the player to move.
std::string playTurn(Random& random) {
  static constexpr const char* kCells[] = {"0-0", "0-1", "0-2", "1-0", "1-1",
                                           "1-2", "2-0", "2-1", "2-2"};
  std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Shuffles the cells, so the first `moves` entries are distinct and no cell is played twice.
  for (std::size_t i = order.size() - 1; i > 0; --i)
    std::swap(order[i], order[random.below(i + 1)]);
  // At most seven of the nine cells are filled. Even positions are X, so after three moves (X, O,
  // X) the count is odd and "you" is O.
  const std::size_t moves = random.below(8);
  std::string board;
  for (std::size_t i = 0; i < moves; ++i) {
    if (i > 0) board += ",";
    board += std::string("\"") + kCells[order[i]] + "\":\"" + (i % 2 == 0 ? "X" : "O") + "\"";
  }
  return std::string(R"({"action":"play-turn","board":{)") + board + R"(},"you":")" +
         (moves % 2 == 0 ? "X" : "O") + "\"}";
}

std::string request(Random& random, bool close) {
  // Half of the draws, 5 to 9, fall to the default and send a play-turn.
  switch (random.below(10)) {
    case 0:
    case 1:
      return post(R"({"action":"init"})", close);
    case 2:
      return get("GET", "/arena", close);
    case 3:
      return get("HEAD", "/arena", close);
    case 4:
      return get("GET", "/?action=init", close);
    default:
      return post(playTurn(random), close);
  }
}

const char* endName(End end) {
  switch (end) {
    case End::kHalfClose:
      return "half-close";
    case End::kCloseAfterAnswers:
      return "close-after-answers";
    case End::kServerCloses:
      return "server-closes";
    case End::kCloseEarly:
      return "close-early";
    case End::kResetEarly:
      return "reset-early";
  }
  return "?";
}

}  // namespace

std::span<const server::Route> routes() {
  // Static, because the returned span only points at the array.
  static const server::Route kRoutes[] = {
      {"/arena", bot::arena},
      {"/", bot::parseQuery},
  };
  return kRoutes;
}

FixedPage::FixedPage(std::size_t bytes) {
  static constexpr std::string_view kHead =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>page</title></head><body>\n";
  static constexpr std::string_view kTail = "</body></html>\n";
  std::string page(kHead);
  // Seeded with the size alone, so that the page depends on nothing else.
  Random letters(bytes);
  while (page.size() + kTail.size() < bytes) {
    std::string line = "<p>" + std::to_string(page.size()) + " ";
    for (int i = 0; i < 40; ++i) line += static_cast<char>('a' + letters.below(26));
    line += "</p>\n";
    page += line;
  }
  // The loop has already filled the page at least this far, so this cuts it to leave room for the
  // tail: 1000 bytes become 985 plus the tail's 15. A size below 15 keeps nothing but the tail,
  // which the last resize cuts short.
  page.resize(bytes > kTail.size() ? bytes - kTail.size() : 0, ' ');
  page += kTail;
  page.resize(bytes);

  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    error_ = std::string("getcwd: ") + std::strerror(errno);
    return;
  }
  // Kept before anything changes directory, since the destructor returns here. getcwd allocated
  // the buffer, so it has to be freed.
  before_ = cwd;
  std::free(cwd);
  std::string folder = (std::filesystem::temp_directory_path() / "sim-page-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    error_ = "mkdtemp " + folder + ": " + std::strerror(errno);
    return;
  }
  // Set as soon as the folder exists, so the destructor removes it even if a later step fails.
  directory_ = folder;
  std::ofstream out(directory_ + "/arena.html", std::ios::binary);
  out << page;
  out.close();
  // Tested after close(), which flushes, so a write that fails only then is caught too.
  if (!out) {
    error_ = "writing " + directory_ + "/arena.html failed";
  } else if (::chdir(directory_.c_str()) != 0) {
    error_ = "chdir " + directory_ + ": " + std::strerror(errno);
  }
}

FixedPage::~FixedPage() {
  // The working directory belongs to the whole process, so it is put back before the folder under
  // it goes. Either path may be empty if the constructor stopped early.
  if (!before_.empty() && !directory_.empty()) (void)!::chdir(before_.c_str());
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

// Each draw moves the generator on, so adding, dropping or reordering one changes the scripts that
// existing seeds give. A maxRequests of zero still yields one request.
Script Script::draw(Random& random, std::size_t maxRequests, bool slow) {
  Script s;
  s.end = static_cast<End>(random.below(5));
  const std::size_t count = random.between(1, std::max<std::size_t>(maxRequests, 1));
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    // Only the last request may make the server close, as answers to anything after it would not
    // be expected. The malformed Content-Length stands in for a Connection: close here.
    if (last && s.end == End::kServerCloses && random.chance(20)) {
      s.requests.emplace_back("BREW / HTTP/1.1\r\nHost: sim\r\nContent-Length: x\r\n\r\n");
    } else {
      s.requests.push_back(request(random, last && s.end == End::kServerCloses));
    }
  }
  s.pipeline = random.chance(50) ? 1 : random.between(2, 8);
  s.writePiece = random.chance(30) ? random.between(1, 16) : random.between(64, 8192);
  s.readPiece = slow && random.chance(50) ? random.between(32, 1024) : random.between(256, 65536);
  s.idlePercent = slow && random.chance(50) ? static_cast<unsigned>(random.between(30, 80)) : 0;
  // Counted in steps that did something; idle turns don't bring the early end nearer.
  s.earlyAfter = random.between(1, 40);
  s.sendWindow = random.chance(30) ? random.between(1, 512) : random.between(4096, 262144);
  s.receiveWindow =
      slow && random.chance(60) ? random.between(1, 2048) : random.between(4096, 262144);
  s.closesAtEnd = !random.chance(40);
  return s;
}

std::string Script::describe() const {
  return std::to_string(requests.size()) + " requests, " + endName(end) + ", pipeline " +
         std::to_string(pipeline) + ", writes of " + std::to_string(writePiece) + ", reads of " +
         std::to_string(readPiece) + ", idle " + std::to_string(idlePercent) + "%, windows " +
         std::to_string(sendWindow) + "/" + std::to_string(receiveWindow) +
         (closesAtEnd ? "" : ", never closes");
}

// Works out the whole byte stream a peer should receive, feeding the session one complete request
// at a time. answerEnds holds running totals: answers of 200 and 350 bytes give 200 and 550.
Expected expectedAnswers(std::span<const server::Route> routes, const std::string& peerName,
                         const std::vector<std::string>& requests, bool peerEnds) {
  Expected e;
  server::Session session(routes, peerName);
  std::string piece;
  for (const std::string& r : requests) {
    piece.clear();
    bool keep = session.receive(r, piece);
    e.bytes += piece;
    // A paused session has more to give for the request it already holds, so it is called with no
    // input until it is done.
    while (keep && session.paused()) {
      piece.clear();
      keep = session.receive({}, piece);
      e.bytes += piece;
    }
    e.answerEnds.push_back(e.bytes.size());
    // Requests after the closing one get no answer, so answerEnds may be shorter than the request
    // list.
    if (!keep) {
      e.serverCloses = true;
      return e;
    }
  }
  if (peerEnds) {
    piece.clear();
    session.receiveEof(piece);
    e.bytes += piece;
  }
  return e;
}

// expected_ reads script_, not the moved-from parameter, so script_ must be declared before
// expected_ in the class.
Peer::Peer(Link& link, Script script, const std::string& peerName)
    : link_(link),
      script_(std::move(script)),
      expected_(
          expectedAnswers(routes(), peerName, script_.requests, script_.end == End::kHalfClose)) {
  for (const std::string& r : script_.requests) wire_ += r;
  link_.toServer.window = script_.sendWindow;
  link_.toPeer.window = script_.receiveWindow;
}

bool Peer::canWrite() const {
  if (shut_ || link_.reset || written_ == wire_.size() || link_.toServer.room() == 0) {
    return false;
  }
  // Requests may be written up to the end of the one `pipeline` past the last one answered.
  std::size_t answered = 0;
  while (answered < expected_.answerEnds.size() &&
         expected_.answerEnds[answered] <= received_.size()) {
    ++answered;
  }
  // With requests of 50, 80 and 60 bytes and a pipeline of 2, the limit is 130 before any answer
  // and 190 after the first.
  std::size_t limit = 0;
  const std::size_t upTo = std::min(answered + script_.pipeline, script_.requests.size());
  for (std::size_t i = 0; i < upTo; ++i) limit += script_.requests[i].size();
  return written_ < limit;
}

bool Peer::act(Random& random) {
  if (done_) return false;
  if (link_.reset) {
    cut_ = true;
    finish(true);
    return true;
  }
  const bool early = script_.end == End::kCloseEarly || script_.end == End::kResetEarly;
  // A peer that has written everything and been answered ends now, even short of earlyAfter, as it
  // would have no steps left to count.
  if (early && (steps_ >= script_.earlyAfter || (written_ == wire_.size() && answered()))) {
    if (script_.end == End::kResetEarly) {
      link_.peerReset();
    } else {
      link_.peerClose();
    }
    finish(true);
    return true;
  }
  // Comes after the reset and early-end checks, so idling never delays those. The caller can't
  // tell this false from having nothing to do.
  if (script_.idlePercent > 0 && random.chance(script_.idlePercent)) return false;
  enum Option { kWrite, kRead, kShut, kClose, kSawEnd };
  Option options[5];
  std::size_t n = 0;
  if (canWrite()) options[n++] = kWrite;
  if (!link_.toPeer.bytes.empty()) options[n++] = kRead;
  // The end is seen only once the bytes before it are read, so kRead and kSawEnd are never offered
  // together.
  if (link_.toPeer.ended && link_.toPeer.bytes.empty()) options[n++] = kSawEnd;
  if (script_.end == End::kHalfClose && !shut_ && written_ == wire_.size()) options[n++] = kShut;
  if (script_.end == End::kCloseAfterAnswers && answered()) options[n++] = kClose;
  if (n == 0) return false;
  ++steps_;
  switch (options[random.below(n)]) {
    case kWrite:
      write(random);
      break;
    case kRead:
      read(random);
      break;
    case kShut:
      shut_ = true;
      link_.peerShutdown();
      break;
    case kClose:
      link_.peerClose();
      finish(false);
      break;
    case kSawEnd:
      // Without closesAtEnd the peer is done but leaves its side open, and the server must finish
      // without a close from it.
      if (script_.closesAtEnd) link_.peerClose();
      finish(false);
      break;
  }
  return true;
}

void Peer::write(Random& random) {
  const std::size_t n = std::min(random.between(1, script_.writePiece), wire_.size() - written_);
  // The link may take less than it was offered; only what it took counts as written.
  written_ += link_.toServer.write(std::string_view(wire_).substr(written_, n));
}

void Peer::read(Random& random) {
  const std::size_t before = received_.size();
  link_.toPeer.read(received_, random.between(1, script_.readPiece));
  if (received_.size() > before) check();
}

// Compares everything received with the same length of the expected stream, so wrong bytes show
// before an answer is complete.
void Peer::check() {
  if (!fault_.empty()) return;
  const std::size_t n = received_.size();
  if (n > expected_.bytes.size() || received_.compare(0, n, expected_.bytes, 0, n) != 0) {
    // Stops at the first difference, or at the end of the expected bytes when there are too many,
    // so both substr calls stay in range.
    std::size_t at = 0;
    while (at < n && at < expected_.bytes.size() && received_[at] == expected_.bytes[at]) ++at;
    fault_ = "received bytes that are not its answers, from byte " + std::to_string(at) + " of " +
             std::to_string(expected_.bytes.size()) + ": got \"" + received_.substr(at, 60) +
             "\", expected \"" + expected_.bytes.substr(at, 60) + "\"";
  }
}

// A cut connection excuses missing bytes but not wrong ones: check() still runs. `cut_` also stays
// set from a reset seen earlier.
void Peer::finish(bool early) {
  done_ = true;
  cut_ = cut_ || early;
  check();
  if (fault_.empty() && !cut_ && !answered()) {
    fault_ = "the server ended the connection after " + std::to_string(received_.size()) +
             " of its " + std::to_string(expected_.bytes.size()) + " bytes of answers";
  }
}

std::string Peer::describe() const {
  return script_.describe() + "; wrote " + std::to_string(written_) + " of " +
         std::to_string(wire_.size()) + ", received " + std::to_string(received_.size()) + " of " +
         std::to_string(expected_.bytes.size()) + (link_.reset ? ", reset" : "") +
         (done_ ? ", done" : "");
}

}  // namespace sim
