// Checks of a program's own invariants that stay on in a checked build.
//
// TICTACTOE_CHECK(condition) aborts with the condition, the file and the line when the condition
// is false, in a build configured with TICTACTOE_CHECKED (CMake's option of that name, on by
// default in the sanitizer builds, which CI runs the simulator and the attack table against).
// In every other build it compiles to nothing and its condition is not evaluated, so a check may
// cost what it likes: the release binary never runs it. A check states what must hold whatever
// the peers and the kernel do; it never stands in for handling an input or a system call's
// failure. Callable from any thread.
#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

#include <cstdio>
#include <cstdlib>

namespace base {

[[noreturn]] inline void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

// Whether TICTACTOE_CHECK runs in this build.
#ifdef TICTACTOE_CHECKED
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

}  // namespace base

#ifdef TICTACTOE_CHECKED
#define TICTACTOE_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::base::checkFailed(#condition, __FILE__, __LINE__))
#else
#define TICTACTOE_CHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif

#endif  // BASE_CHECK_H_
