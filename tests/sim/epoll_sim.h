// A simulated kernel and event loop behind the epoll transport's seam (server/io/epoll/seam.h),
// on one thread, driven by a seed.
//
// The World holds the kernel's side of every connection (its Link, world.h: the bytes each
// way, the room the sender has, the ends and resets), the listener with its backlog, the stop
// signals, the descriptors, the queue of handlers ready to run, the pending waits and timers, and a
// clock that moves only when the World moves it (world.h's Clock). SimStream, SimTimer and
// SimAcceptor are the seam's socket, timer and listener on it. Which handler runs next, when a wait
// becomes ready (or wakes with nothing there), how much a read gives and a send takes: each is the
// seed's choice, so a run is replayed exactly by its seed. What no real kernel or loop would allow
// (a socket used after its close, two waits of one kind at once, a handler that never comes) is
// reported as a fault of the code above the seam, with the first one kept in fault().
//
// Everything here belongs to the one thread that runs the World.
#ifndef TESTS_SIM_EPOLL_SIM_H_
#define TESTS_SIM_EPOLL_SIM_H_

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/io/epoll/seam.h"
#include "tests/sim/world.h"

namespace sim {

using Millis = std::chrono::milliseconds;

// A move-only handler, called once with `Args`.
template <class... Args>
class Fn {
 public:
  Fn() = default;
  template <class F>
  explicit Fn(F f) : f_(std::make_unique<Of<F>>(std::move(f))) {}
  explicit operator bool() const { return f_ != nullptr; }
  void operator()(Args... args) { f_->call(std::move(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class F>
  struct Of final : Base {
    explicit Of(F g) : f(std::move(g)) {}
    void call(Args... args) override { f(std::move(args)...); }
    F f;
  };
  std::unique_ptr<Base> f_;
};
// A handler called with the result of what it waited for (0, or an errno value).
using Task = Fn<int>;

class SimStream;

// How often each choice of the seed comes, out of 1,000; a run draws its own from the seed, so
// that some runs are all short sends and others nearly none.
struct Odds {
  int shortRead;    // a read gives less than there is
  int shortSend;    // a send takes less than there is room for
  int spurious;     // a wait wakes with nothing there
  int stop;         // the process is stopped for a while, and continued
  int acceptFails;  // an accept fails for the moment (out of descriptors, aborted, ...)
  int reserveFrom;  // the first descriptor of the reserve (server/io/accepted.h's
                    // DescriptorReserve)
};

// How often each thing the seam can do happened, over the runs of a process: to show that the
// seeds reach them.
struct Seen {
  long shortReads = 0, emptyReads = 0, ends = 0, resetReads = 0;
  long shortSends = 0, fullSends = 0, resetSends = 0, brokenSends = 0;
  long spuriousWakes = 0, cancelledWaits = 0, readyWhenClosed = 0;
  long timersFired = 0, timersCancelled = 0, stops = 0;
  long accepted = 0, acceptsFailed = 0, refused = 0, signals = 0;
  std::string describe() const;
};
Seen& seen();

class World {
 public:
  explicit World(std::uint64_t seed);
  // Destroys what is still queued or waiting first, while the sockets are there for the
  // connections those handlers hold.
  ~World();
  // Destroys every handler still queued or waiting, unrun, as an event loop's end does.
  void teardown();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // --- the seed's choices
  Random& random() { return random_; }
  // True `perMille` times in 1,000.
  bool chance(int perMille) { return random_.below(1000) < static_cast<std::size_t>(perMille); }
  // From 0 to n - 1.
  std::size_t pick(std::size_t n) { return random_.below(n); }
  const Odds& odds() const { return odds_; }

  // --- the clock: world.h's, from the start of the run
  Millis now() const { return std::chrono::duration_cast<Millis>(Clock::now() - start_); }

  // --- the kernel's side of a connection, as its peer uses it
  struct Socket {
    Link link;
    int fd = -1;
    bool serverShut = false;   // the server has shut its sending side
    bool streamAlive = false;  // a SimStream stands for it
    Task readWait, writeWait;
  };
  // A new connection: its socket's index (its Link stays where it is for the run). It waits to
  // be accepted while a listener is open, and is refused otherwise (reset).
  std::size_t connect();
  // Gives the connection of socket `i` its descriptor (the lowest free one, as the kernel
  // does): then a SimStream of it may stand for the server's side.
  void accepted(std::size_t i);
  Socket& socket(std::size_t i) { return sockets_[i]; }
  std::size_t sockets() const { return sockets_.size(); }
  // The name of socket `i`'s peer, as the server's peerName() gives it.
  static std::string peerName(std::size_t i) { return "192.0.2.1:" + std::to_string(1024 + i); }

  // --- the event loop
  // `t` is to run with `result`; `socket` is the socket whose wait it completes, if any.
  void post(Task t, int result, std::size_t socket = kNoSocket) {
    ready_.push_back({std::move(t), result, socket});
  }
  static constexpr std::size_t kNoSocket = ~std::size_t{0};
  // One step of the loop: wakes ready waits (some spuriously), runs one ready handler, or, when
  // nothing is ready, moves the clock to the next timer. False when nothing is left to do.
  bool step();
  // The process stopped and continued: the clock jumps by `by`.
  void stopFor(Millis by) {
    Clock::advance(by);
    ++seen().stops;
  }
  // How many of the ready handlers complete a wait of socket `i` with success.
  std::size_t readyFor(std::size_t i) const;

  // --- the listener and the stop signals, as SimAcceptor uses them
  void listen();
  void acceptWait(Fn<int, SimStream> h);
  void unlisten();
  void signalWait(Task h);
  // A stop signal comes; takeSignal() takes one (SIGTERM), or 0 when none has come.
  void raise() {
    ++signals_;
    ++seen().signals;
  }
  int takeSignal();

  // --- timers
  std::uint64_t addTimer(Millis after, Task t);
  void cancelTimer(std::uint64_t id);

  // --- faults of the code above the seam
  void fault(std::string what) {
    if (fault_.empty()) fault_ = std::move(what);
  }
  const std::string& fault() const { return fault_; }

  // --- what must be given back
  int openDescriptors() const { return openDescriptors_; }
  int liveStreams() const { return liveStreams_; }
  int openDescriptor();
  void closeDescriptor(int fd);
  void streamMade() { ++liveStreams_; }
  void streamGone() { --liveStreams_; }

 private:
  // Runs one ready handler, if any.
  bool runOne();
  // Moves ready waits and due timers to the queue of ready handlers.
  void poll();

  struct Ready {
    Task task;
    int result;
    std::size_t socket;
  };
  struct Timed {
    Clock::time_point due;
    Task task;
  };

  Random random_;
  Odds odds_;
  Clock::time_point start_;
  std::deque<Socket> sockets_;
  std::vector<Ready> ready_;
  std::map<std::uint64_t, Timed> timers_;
  std::uint64_t nextTimer_ = 1;
  std::vector<bool> descriptors_;  // which are open, from 0
  int openDescriptors_ = 0;
  int listener_ = -1;
  std::vector<std::size_t> backlog_;  // connections not yet accepted
  std::unique_ptr<Fn<int, SimStream>> acceptWait_;
  Task signalWait_;
  int signals_ = 0;
  int liveStreams_ = 0;
  std::string fault_;
};

// The seam's timer, on the World's clock.
class SimTimer {
 public:
  template <class Owner>
  requires requires(Owner& o) { o.world(); }
  explicit SimTimer(Owner& owner) : world_(&owner.world()) {}
  SimTimer(const SimTimer&) = delete;
  SimTimer& operator=(const SimTimer&) = delete;
  ~SimTimer() { cancel(); }

  template <class H>
  void wait(Millis after, H h) {
    if (id_ != 0) world_->fault("a timer waited on twice");
    id_ = world_->addTimer(after, Task([this, h = std::move(h)](int result) mutable {
                             id_ = 0;
                             h(result);
                           }));
  }
  void cancel() {
    if (id_ != 0) world_->cancelTimer(id_);
  }

 private:
  World* world_;
  std::uint64_t id_ = 0;
};

// The seam's socket: the server's side of World::socket(i).
class SimStream {
 public:
  using Timer = SimTimer;

  SimStream() = default;  // none: what a failed accept gives
  SimStream(World& world, std::size_t i) : world_(&world), i_(i) {
    world_->streamMade();
    socket().streamAlive = true;
  }
  SimStream(SimStream&& other) noexcept
      : world_(std::exchange(other.world_, nullptr)), i_(other.i_) {}
  SimStream& operator=(SimStream&&) = delete;
  ~SimStream();

  server::epoll::Moved read(std::span<char> into);
  server::epoll::Moved send(std::string_view data, int flags);
  template <class H>
  void waitReadable(H h) {
    if (usable("waitReadable")) wait(socket().readWait, Task(std::move(h)));
  }
  template <class H>
  void waitWritable(H h) {
    if (usable("waitWritable")) wait(socket().writeWait, Task(std::move(h)));
  }
  void shutdownSend();
  void close();
  std::string peerName() { return World::peerName(i_); }
  template <class H>
  void post(H h) {
    world_->post(Task([h = std::move(h)](int) mutable { h(); }), 0);
  }

  World& world() { return *world_; }
  int fd() { return socket().fd; }

 private:
  World::Socket& socket() { return world_->socket(i_); }
  // False, with a fault, when the socket is closed: the call `what` came after the close.
  bool usable(const char* what);
  void wait(Task& slot, Task t);

  World* world_ = nullptr;
  std::size_t i_ = 0;
};

// The seam's listener, with the stop signals.
class SimAcceptor {
 public:
  using Socket = SimStream;
  using Timer = SimTimer;
  using Clock = sim::Clock;

  explicit SimAcceptor(World& world) : world_(world) { world_.listen(); }
  SimAcceptor(const SimAcceptor&) = delete;
  SimAcceptor& operator=(const SimAcceptor&) = delete;
  ~SimAcceptor() { close(); }

  template <class H>
  void accept(H h) {
    world_.acceptWait(Fn<int, SimStream>(std::move(h)));
  }
  void close() { world_.unlisten(); }
  bool watchesSignals() const { return true; }
  template <class H>
  void waitSignal(H h) {
    world_.signalWait(Task(std::move(h)));
  }
  int takeSignal() { return world_.takeSignal(); }
  World& world() { return world_; }

 private:
  World& world_;
};

static_assert(server::epoll::Stream<SimStream>);
static_assert(server::epoll::Timer<SimTimer>);
static_assert(server::epoll::Acceptor<SimAcceptor>);

}  // namespace sim

#endif  // TESTS_SIM_EPOLL_SIM_H_
