// The simulated kernel below the io_uring transport: a Kernel type for server/io/uring/kernel.h
// (SimKernel, its Ring a SimRing), with the descriptors, sockets, listening queue and signals of
// one simulated process, driven from a seed by World.
//
// What it does that a real kernel may do and no outside test could force: completions reordered
// across requests and batched as the seed says, sends completed at once when submitted or later,
// short sends, -EAGAIN on a send without room asked not to wait (MSG_DONTWAIT: the transport
// then polls; a send that may wait waits, whatever the socket's O_NONBLOCK), every send in
// flight ended -EINTR when the process is stopped and continued, reads that find every
// provided buffer taken (-ENOBUFS), a multishot receive that ends for its own reasons, resets
// (-ECONNRESET, -EPIPE), -EMFILE on accept, cancellations that race the completion they cancel,
// the peer's bytes and end during a send, and descriptor numbers reused lowest first while a
// closed socket's requests still complete (a request is bound to the file, not to its number).
//
// What it checks as it goes, besides the peers' answers (peers.h): no socket call or request on
// a number that names no open descriptor, no provided buffer given back that was not taken, the
// documented order of a batch's sends (server/io/uring/sends.h: a connection's place is taken when
// its answer is ready or its last answer has gone, whichever comes first), and at the end of a run:
// every connection closed and freed within a bounded simulated time once every peer has ended,
// every descriptor and every buffer given back, and serving ended by the stop signal.
//
// Single-threaded: the World, its rings and the transport's workers all run on the test's
// thread; World::current is the one running.
#ifndef TESTS_SIM_URING_KERNEL_H_
#define TESTS_SIM_URING_KERNEL_H_

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/limits.h"
#include "tests/sim/peers.h"
#include "tests/sim/world.h"

namespace sim::uring {

class World;

// One completion as the ring shows it.
struct Cqe {
  std::uint64_t data;
  int res;
  unsigned flags;
};

// A file a descriptor names: a connected socket, the listening socket, or the signals.
struct File {
  enum Kind : std::uint8_t { kSocket, kListening, kSignals };
  Kind kind = kSocket;
  std::size_t id = 0;          // a socket's: its peer's index
  std::shared_ptr<Link> link;  // a socket's
  std::string peerName;        // a socket's
  bool nonBlocking = false;    // accepted with SOCK_NONBLOCK
  bool shutRead = false;       // the server shut its reading side
  bool shutWrite = false;      // and its sending side
  bool open = true;            // a descriptor names it
  int number = -1;             // the descriptor that names it, or named it last
  int references = 1;          // the descriptor and each request in flight on it
};

// One request in flight.
struct Request {
  enum Kind : std::uint8_t { kReads, kSend, kPoll, kTimeout, kAccept, kRead, kCancel, kMessage };
  Kind kind;
  std::uint64_t data;
  std::shared_ptr<File> file;    // none for a timeout
  const char* bytes = nullptr;   // a send's
  std::size_t size = 0;          // a send's, a read's
  int flags = 0;                 // an accept's
  void* into = nullptr;          // a read's
  Clock::time_point deadline{};  // a timeout's
  bool cancelled = false;
  bool interrupted = false;  // a send the stop and continue of the process interrupted
};

class SimRing {
 public:
  static constexpr int kBufferGroup = 0;

  explicit SimRing(unsigned bufferCount);
  ~SimRing();
  SimRing(const SimRing&) = delete;
  SimRing& operator=(const SimRing&) = delete;

  std::string open() { return {}; }
  std::string start() { return {}; }
  bool hasWhatIsUsed() { return true; }
  int fd() const { return -1; }

  int submitAndWait() {
    submitQueued();
    return 0;
  }
  void submit() { submitQueued(); }

  template <class F>
  void forEachCompletion(F handle) {
    const std::size_t n = cq_.size();
    batch_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const Cqe cqe = cq_.front();
      cq_.pop_front();
      batch_.push_back(cqAbout_.front());
      cqAbout_.pop_front();
      handle(cqe.data, cqe.res, cqe.flags);
    }
    sendsFrom_ = queued_.size();
  }

  void reads(int fd, std::uint64_t data);
  void send(int fd, const char* bytes, std::size_t size, int flags, std::uint64_t data);
  void poll(int fd, unsigned events, std::uint64_t data);
  void timeout(const __kernel_timespec& wait, std::uint64_t data);
  void accept(int fd, int flags, std::uint64_t data);
  void read(int fd, void* into, unsigned size, std::uint64_t data);
  void cancel(std::uint64_t target, std::uint64_t data);
  void message(const SimRing& to, std::uint64_t data, int res, std::uint64_t ownData);

  std::string_view bytes(unsigned id, int res) const;
  void giveBack(unsigned id);
  std::size_t takeGivenBack() { return std::exchange(givenBack_, 0); }

  // The simulation's side.
  // What the ring's completions are about, for the checks of a batch.
  struct About {
    Request::Kind kind;
    std::size_t file;  // a socket's File::id, 0 for none
    int res;
  };
  bool hasCompletions() const { return !cq_.empty(); }
  void post(Cqe cqe, const About& about);
  // The submissions queued since the last batch go to the kernel (the submitting half of the
  // worker's next wait).
  void submitQueued();
  // Checks the order of the sends the last batch asked for; "" or the fault.
  std::string checkSendOrder() const;
  unsigned freeBuffers() const { return static_cast<unsigned>(free_.size()); }
  unsigned bufferCount() const { return bufferCount_; }
  // Takes a free buffer for a read, or returns false.
  bool takeBuffer(unsigned& id);
  char* buffer(unsigned id) { return memory_.data() + std::size_t{id} * kBufferBytes; }
  static constexpr std::size_t kBufferBytes = server::kUringBufferBytes;

 private:
  struct Queued {
    Request::Kind kind;
    bool cancel = false;
    bool message = false;
    int fd = -1;
    std::uint64_t data = 0;
    const char* bytes = nullptr;
    std::size_t size = 0;
    void* into = nullptr;
    __kernel_timespec wait{};
    int flags = 0;
    std::uint64_t target = 0;
    const SimRing* to = nullptr;
    int res = 0;
  };
  World& world_;
  const unsigned bufferCount_;
  std::vector<char> memory_;
  std::vector<unsigned> free_;
  std::vector<bool> taken_;
  std::size_t givenBack_ = 0;
  std::deque<Cqe> cq_;
  std::deque<About> cqAbout_;
  std::vector<About> batch_;
  std::vector<Queued> queued_;
  std::size_t sendsFrom_ = 0;  // of queued_: what the batch's end asked for

  friend class World;
};

struct SimKernel {
  using Ring = SimRing;
  using Clock = sim::Clock;
  static void close(int fd);
  static void shutdown(int fd, int how);
  static std::string peerName(int fd);
};

// What the kernel of one run may do, drawn from its seed.
struct Chances {
  unsigned inlineCompletion;  // percent of ready requests completed as they are submitted
  unsigned shortSend;         // percent of sends cut short although there was room
  unsigned endReads;          // percent of multishot completions that end the request
  unsigned acceptFails;       // percent of accepts that fail with EMFILE
  unsigned resets;            // per mille of steps that reset a connection
  unsigned stops;             // per mille of steps that stop and continue the process
  unsigned cancelRace;        // percent of cancels whose target completes first
};

// What the runs reached, over all of them: that the seeds find the cases they are for.
struct Reached {
  std::uint64_t lateAfterReuse = 0;  // a closed socket's completion after its number was reused
  std::uint64_t noBuffers = 0;       // -ENOBUFS
  std::uint64_t wouldBlock = 0;      // -EAGAIN
  std::uint64_t interrupted = 0;     // -EINTR
  std::uint64_t cancelRaces = 0;     // a cancelled request's own completion first
  std::uint64_t resets = 0;
  std::uint64_t acceptFailures = 0;
  std::uint64_t shortSends = 0;
  std::uint64_t handovers = 0;
};

class World {
 public:
  static inline World* current = nullptr;
  static inline Reached reached;

  // A run of `seed`: its peers, its workers' buffers, its chances.
  explicit World(std::uint64_t seed);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Serves the run's peers with the transport's workers (server/io/uring/transport.h on
  // SimKernel) until serving ends; returns "" or the first fault, with what the run was.
  std::string run();

  // The kernel's side of the transport's calls.
  void close(int fd);
  void shutdown(int fd, int how);
  std::string peerName(int fd);
  std::shared_ptr<File> file(int fd, const char* call);
  // The file descriptor `fd` names, or null.
  File* at(int fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < fds_.size()
               ? fds_[static_cast<std::size_t>(fd)].get()
               : nullptr;
  }
  void fault(std::string what) {
    if (fault_.empty()) fault_ = std::move(what);
  }
  Random& random() { return random_; }
  const Chances& chances() const { return chances_; }
  unsigned buffers() const { return buffers_; }
  int listening() const { return listening_; }
  int signals() const { return signals_; }
  std::size_t workers() const { return workers_; }

  // Requests.
  void start(SimRing& ring, std::unique_ptr<Request> request);
  void cancel(SimRing& ring, std::uint64_t target, std::uint64_t data);
  void add(SimRing& ring) { rings_.push_back(&ring); }
  void remove(SimRing& ring);

 private:
  struct InFlight {
    SimRing* ring;
    std::unique_ptr<Request> request;
  };
  // Completes request `i` if it is ready: true when it did (and the request may be gone).
  bool progress(std::size_t i, bool inlineOnly);
  void complete(std::size_t i, int res, unsigned flags, bool last);
  void letGo(File& file);
  int allocate(std::shared_ptr<File> file);
  bool kernelStep();
  void connectPeer();
  void resetOne();
  void stopAndContinue();
  std::size_t livePeers() const;
  std::string describe() const;
  std::string endChecks(std::size_t liveConnections);

  Random random_;
  std::uint64_t seed_;
  Chances chances_{};
  unsigned buffers_ = 0;
  std::size_t workers_ = 1;
  std::vector<std::shared_ptr<File>> fds_;
  std::vector<SimRing*> rings_;
  std::vector<InFlight> inFlight_;
  std::deque<std::size_t> listenQueue_;  // peers waiting to be accepted
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::string> peerNames_;
  std::size_t peersStarted_ = 0;
  Clock::time_point nextArrival_{};
  std::size_t peersTotal_ = 0;
  int listening_ = -1;
  int signals_ = -1;
  int pendingSignals_ = 0;
  std::size_t steps_ = 0;
  std::string fault_;

  friend class SimRing;
};

}  // namespace sim::uring

#endif  // TESTS_SIM_URING_KERNEL_H_
