// The load benchmark's floor: the least an HTTP/1.1 server on io_uring can do per request. It
// frames requests (a head up to its blank line, then Content-Length bytes of body, skipped) and
// answers every one with the same 200 and the 33-byte body of the service's init answer; it
// parses nothing else, so whatever a real server does beyond that is measured above it. A
// request that says `Connection: close` is answered with `Connection: close`, and the
// connection ends once that answer is sent: what a connection per request costs at the least.
//
//   floor HOST:PORT
//
// One thread and one ring per CPU of the affinity mask, each with its own SO_REUSEPORT listener:
// a multishot accept, a multishot recv per connection into a ring of provided buffers (an idle
// connection holds no buffer), the answers of a batch gathered per connection and sent as one
// send SQE, and one io_uring_submit_and_wait per batch of completions. The ring of buffers
// starts with kBuffers and doubles, up to kMostBuffers, after each batch in which a receive found
// none (each such receive ends, and is asked for again): a batch takes a buffer for every
// connection whose bytes came in it, thousands on thousands of busy connections. The listener's
// TCP_NODELAY passes to the connections it accepts, so a connection costs no system call of its
// own: the last answer's send is linked to the cancelling of the connection's receive (whose
// reference would otherwise keep the socket open past its close), and the close, which sends
// the FIN, is an SQE of the next batch. (A linked IORING_OP_SHUTDOWN would do as well, but the
// kernel runs it in an io-wq thread, a wakeup and two context switches per connection.)
// Runs until killed.
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kEntries = 4096;
constexpr unsigned kBuffers = 1024;       // provided buffers per ring at first
constexpr unsigned kMostBuffers = 16384;  // and at most, a power of 2
constexpr unsigned kBufferSize = 4096;
constexpr int kGroup = 0;
constexpr char kBody[] = "{\"name\":\"QuenlorBruskoTictactoe\"}";

enum Op : unsigned { kAccept, kRecv, kSend, kCancel, kClose };
std::uint64_t tag(Op op, int fd) { return (std::uint64_t{op} << 32) | unsigned(fd); }

// A connection's descriptor is closed only once no operation on it is pending, so that its
// number, and with it the tags of its completions, cannot pass to a new connection before.
struct Conn {
  // The start of a request not yet whole; answers not yet sent; answers being sent. An idle
  // connection holds none of them: its answer buffers go back to the worker's pool.
  std::string in, out, sending;
  bool open = false, closing = false, receiving = false, busy = false;
  // last: the request answered last asked to close; shutting: its receive's cancelling, linked
  // to the last answer's send, is pending.
  bool last = false, shutting = false;
};

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(err));
  std::exit(1);
}

int listener(const sockaddr_in& addr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0)
    die("listen", errno);
  return fd;
}

struct Worker {
  io_uring ring{};
  io_uring_buf_ring* buffers = nullptr;
  char* memory = nullptr;
  std::vector<Conn> conns;
  std::string answer, closing;  // the whole answers (keep-alive, close), Date renewed each second
  std::time_t dated = 0;

  io_uring_sqe* sqe() {
    io_uring_sqe* e = io_uring_get_sqe(&ring);
    if (e == nullptr) {
      io_uring_submit(&ring);
      e = io_uring_get_sqe(&ring);
    }
    return e;
  }
  void recv(int fd) {
    conns[unsigned(fd)].receiving = true;
    io_uring_sqe* e = sqe();
    io_uring_prep_recv_multishot(e, fd, nullptr, 0, 0);
    e->flags |= IOSQE_BUFFER_SELECT;
    e->buf_group = kGroup;
    io_uring_sqe_set_data64(e, tag(kRecv, fd));
  }
  void send(int fd, Conn& c) {
    if (!c.open || c.closing || c.busy || c.out.empty()) return;
    c.sending.swap(c.out);
    c.busy = true;
    if (c.last && io_uring_sq_space_left(&ring) < 2) io_uring_submit(&ring);  // the pair together
    io_uring_sqe* e = sqe();
    io_uring_prep_send(e, fd, c.sending.data(), c.sending.size(), MSG_NOSIGNAL);
    io_uring_sqe_set_data64(e, tag(kSend, fd));
    if (!c.last) return;
    // A short send breaks the link: the cancelling then completes with -ECANCELED, and the
    // connection ends without the rest, which a floor does not need.
    e->flags |= IOSQE_IO_LINK;
    c.shutting = true;
    e = sqe();
    io_uring_prep_cancel64(e, tag(kRecv, fd), 0);
    io_uring_sqe_set_data64(e, tag(kCancel, fd));
  }
  // Ends the connection: shutdown completes its pending receive; the close follows the last
  // completion (its SQE goes with the next batch; until it runs, no accept gets the number).
  void end(int fd) {
    Conn& c = conns[unsigned(fd)];
    if (!c.closing && !c.shutting) shutdown(fd, SHUT_RDWR);
    c.closing = true;
    if (c.receiving || c.busy || c.shutting) return;
    give(c.out);
    give(c.sending);
    c = Conn{};
    io_uring_sqe* e = sqe();
    io_uring_prep_close(e, fd);
    io_uring_sqe_set_data64(e, tag(kClose, fd));
  }
  void renewDate() {
    const std::time_t now = std::time(nullptr);
    if (now == dated) return;
    dated = now;
    char date[64];
    tm t{};
    gmtime_r(&now, &t);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(sizeof kBody - 1) + "\r\nDate: " + date + "\r\n";
    answer = head + "\r\n" + kBody;
    closing = head + "Connection: close\r\n\r\n" + kBody;
  }
  std::vector<std::string> pool;  // answer buffers that no connection holds
  static inline const std::size_t kSmall = std::string().capacity();  // held in place, no heap
  std::string take() {
    if (pool.empty()) return {};
    std::string s = std::move(pool.back());
    pool.pop_back();
    return s;
  }
  void give(std::string& s) {
    s.clear();
    if (s.capacity() > kSmall) pool.push_back(std::move(s));
    s = std::string();
  }
  // Appends one answer to `out` per whole request of `in`, up to one that asks to close (then
  // `last` is set and the rest is ignored); returns the bytes framed, or -1 when they are no
  // HTTP request.
  long frame(std::string_view in, std::string& out, bool& last) const {
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n", at);
      if (end == std::string_view::npos) break;
      std::size_t length = 0;
      bool close = false;
      for (std::size_t line = in.find("\r\n", at); line < end; line = in.find("\r\n", line + 2)) {
        static constexpr char kName[] = "content-length:";
        static constexpr char kConnection[] = "connection: close\r\n";
        const char* name = in.data() + line + 2;
        if ((*name | 0x20) == 'c' && end - line >= sizeof kConnection - 1 &&
            strncasecmp(name, kConnection, sizeof kConnection - 1) == 0)
          close = true;
        else if (end - line >= sizeof kName && strncasecmp(name, kName, sizeof kName - 1) == 0)
          length = std::strtoul(in.data() + line + 1 + sizeof kName, nullptr, 10);
      }
      if (length > (1u << 20)) return -1;
      if (in.size() < end + 4 + length) break;
      at = end + 4 + length;
      if (close) {
        out += closing;
        last = true;
        return long(in.size());
      }
      out += answer;
    }
    return in.size() - at < (1u << 16) ? long(at) : -1;
  }
  // Frames the bytes received, from the provided buffer itself unless a request's start waits.
  bool received(Conn& c, const char* data, std::size_t size) {
    if (c.last) return true;  // after the last request, nothing more is read
    if (c.out.capacity() <= kSmall) c.out = take();
    if (c.in.empty()) {
      const long used = frame({data, size}, c.out, c.last);
      if (used < 0) return false;
      c.in.assign(data + used, size - std::size_t(used));
      return true;
    }
    c.in.append(data, size);
    const long used = frame(c.in, c.out, c.last);
    if (used < 0) return false;
    c.in.erase(0, std::size_t(used));
    if (c.in.empty()) std::string().swap(c.in);
    return true;
  }

  void run(const sockaddr_in& addr) {
    io_uring_params params{};
    // The kernel's work for the ring runs when the thread asks for completions, a bounded share
    // each time, as the service's does (server/io/ring.cpp); LOAD_FLOOR_HINTED=1 (bench/load/run)
    // makes it run all of it at once instead, as both did before.
    params.flags =
        IORING_SETUP_SINGLE_ISSUER |
        (std::getenv("LOAD_FLOOR_HINTED") ? IORING_SETUP_COOP_TASKRUN : IORING_SETUP_DEFER_TASKRUN);
    if (int r = io_uring_queue_init_params(kEntries, &ring, &params); r < 0) die("io_uring", -r);
    const std::size_t ringBytes = kMostBuffers * sizeof(io_uring_buf);
    void* m = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (m == MAP_FAILED) die("mmap", errno);
    buffers = static_cast<io_uring_buf_ring*>(m);
    io_uring_buf_ring_init(buffers);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(buffers);
    reg.ring_entries = kMostBuffers;
    reg.bgid = kGroup;
    if (int r = io_uring_register_buf_ring(&ring, &reg, 0); r < 0) die("provided buffers", -r);
    // The first ones touched now, so that they count in the resident memory from the start.
    memory = static_cast<char*>(std::calloc(kMostBuffers, kBufferSize));
    std::memset(memory, 1, std::size_t{kBuffers} * kBufferSize);
    for (unsigned i = 0; i < kBuffers; ++i)
      io_uring_buf_ring_add(buffers, memory + std::size_t{i} * kBufferSize, kBufferSize,
                            static_cast<unsigned short>(i), io_uring_buf_ring_mask(kMostBuffers),
                            int(i));
    io_uring_buf_ring_advance(buffers, int(kBuffers));
    unsigned added = kBuffers;
    const int lfd = listener(addr);
    auto accept = [&] {
      io_uring_sqe* e = sqe();
      io_uring_prep_multishot_accept(e, lfd, nullptr, nullptr, 0);
      io_uring_sqe_set_data64(e, tag(kAccept, lfd));
    };
    accept();
    std::vector<int> dirty;  // connections with answers to send at the end of the batch
    for (;;) {
      if (int r = io_uring_submit_and_wait(&ring, 1); r < 0 && r != -EINTR) die("submit", -r);
      renewDate();
      unsigned head, seen = 0, returned = 0;
      bool starved = false;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring, head, cqe) {
        ++seen;
        const Op op = Op(cqe->user_data >> 32);
        const int fd = int(cqe->user_data & 0xffffffffu);
        int res = cqe->res;
        const bool more = (cqe->flags & IORING_CQE_F_MORE) != 0;
        if (op == kAccept) {
          if (res >= 0) {
            if (conns.size() <= unsigned(res)) conns.resize(unsigned(res) + 1024);
            conns[unsigned(res)] = Conn{};
            conns[unsigned(res)].open = true;
            recv(res);
          }
          if (!more) accept();
          continue;
        }
        if (op == kClose) continue;
        Conn& c = conns[unsigned(fd)];
        if (op == kCancel) {
          if (res == -ECANCELED) shutdown(fd, SHUT_RDWR);  // not run: the send failed
          c.shutting = false;
          c.closing = true;
          end(fd);
          continue;
        }
        if (op == kRecv) {
          if (!more) c.receiving = false;
          if (cqe->flags & IORING_CQE_F_BUFFER) {
            const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
            char* data = memory + std::size_t{id} * kBufferSize;
            if (res > 0 && !c.closing && !received(c, data, unsigned(res))) res = -EBADMSG;
            io_uring_buf_ring_add(buffers, data, kBufferSize, static_cast<unsigned short>(id),
                                  io_uring_buf_ring_mask(kMostBuffers), int(returned++));
          }
          if (res == -ENOBUFS) starved = true;
          if (c.closing || (res <= 0 && res != -ENOBUFS)) {
            end(fd);
            continue;
          }
          if (!c.out.empty()) dirty.push_back(fd);
          if (!more) recv(fd);
        } else {
          c.busy = false;
          if (c.closing || c.last || res <= 0) {
            end(fd);
            continue;
          }
          // A short send: what is left goes first in the next one.
          if (unsigned(res) < c.sending.size()) c.out.insert(0, c.sending, unsigned(res));
          give(c.sending);
          if (c.out.empty()) give(c.out);
          dirty.push_back(fd);
        }
      }
      io_uring_buf_ring_advance(buffers, int(returned));
      io_uring_cq_advance(&ring, seen);
      if (starved && added < kMostBuffers) {  // before the receives asked for again go
        for (unsigned i = 0; i < added; ++i)
          io_uring_buf_ring_add(buffers, memory + std::size_t{added + i} * kBufferSize, kBufferSize,
                                static_cast<unsigned short>(added + i),
                                io_uring_buf_ring_mask(kMostBuffers), int(i));
        io_uring_buf_ring_advance(buffers, int(added));
        added *= 2;
      }
      for (int fd : dirty) send(fd, conns[unsigned(fd)]);
      dirty.clear();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string where = argc == 2 ? argv[1] : "";
  const std::size_t colon = where.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, where.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "usage: floor HOST:PORT (an IPv4 address)\n");
    return 2;
  }
  addr.sin_port = htons(static_cast<unsigned short>(std::atoi(where.c_str() + colon + 1)));
  cpu_set_t set;
  CPU_ZERO(&set);
  const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<std::thread> threads;
  std::vector<Worker> workers(unsigned(count > 0 ? count : 1));
  for (std::size_t i = 1; i < workers.size(); ++i)
    threads.emplace_back([&workers, i, addr] { workers[i].run(addr); });
  workers[0].run(addr);
}
