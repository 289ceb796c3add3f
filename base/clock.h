// The clocks the program reads, behind one seam: a part that measures time (a linger, the grace
// after a stop signal, the accept back-off) or stamps it (the HTTP Date) takes its clock as a
// type with static members, so that the real clocks cost a direct call and a test can put a
// simulated one in their place.
//
// A clock type C has
//   C::time_point               a point on a steady clock (std::chrono::steady_clock's kind);
//   static C::time_point now()  the steady time, never going back;
//   static std::time_t wallNow()  the wall time in seconds, as std::time gives it.
// RealClock is the real one; any thread may call it.
#ifndef BASE_CLOCK_H_
#define BASE_CLOCK_H_

#include <chrono>
#include <ctime>

namespace base {

struct RealClock {
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  static time_point now() { return std::chrono::steady_clock::now(); }
  static std::time_t wallNow() { return std::time(nullptr); }
};

}  // namespace base

#endif  // BASE_CLOCK_H_
