// Fuzz inputs that carry their own chunking, and the check that ends a run on a broken property.
//
// An input is a plan and a payload: its first byte k says how many plan bytes follow; the
// payload (the rest) is then cut into pieces whose lengths are the plan bytes, taken in turn
// and over again. A plan byte 0 is an empty piece; with no plan, or a plan of zeros only, the
// payload is one piece. So "\x01\x01..." feeds a payload byte by byte.
#ifndef FUZZ_PIECES_H_
#define FUZZ_PIECES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Aborts the run, naming the property that did not hold.
inline void require(bool ok, const char* what) {
  if (ok) return;
  // On standard output: fuzz runs close standard error (-close_fd_mask=2) to mute the server's
  // log lines.
  std::printf("fuzz: property broken: %s\n", what);
  std::fflush(stdout);
  std::abort();
}

class Pieces {
 public:
  Pieces(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t k = all.empty() ? 0 : static_cast<unsigned char>(all[0]);
    plan_ = all.substr(all.empty() ? 0 : 1, k);
    payload_ = all.substr(std::min(all.size(), 1 + k));
    std::size_t total = 0;
    for (char c : plan_) total += static_cast<unsigned char>(c);
    if (total == 0) plan_ = {};
  }

  std::string_view payload() const { return payload_; }

  // Calls f(piece) for each piece in order until the payload is used up or f returns false.
  template <class F>
  void forEach(F f) const {
    if (plan_.empty()) {
      f(payload_);
      return;
    }
    std::string_view rest = payload_;
    for (std::size_t i = 0; !rest.empty(); i = (i + 1) % plan_.size()) {
      const std::size_t n =
          std::min<std::size_t>(rest.size(), static_cast<unsigned char>(plan_[i]));
      if (!f(rest.substr(0, n))) return;
      rest.remove_prefix(n);
    }
  }

 private:
  std::string_view plan_;
  std::string_view payload_;
};

}  // namespace fuzz

#endif  // FUZZ_PIECES_H_
