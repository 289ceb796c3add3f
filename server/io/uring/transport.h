// The whole io_uring transport over a Kernel type K (server/io/uring/kernel.h): the worker and
// every part of it, for the one translation unit that instantiates it for the real kernel
// (serve.cpp) and for a test that puts a simulated kernel below it.
#ifndef SERVER_IO_URING_TRANSPORT_H_
#define SERVER_IO_URING_TRANSPORT_H_

#include "server/io/uring/accepting.h"   // IWYU pragma: export
#include "server/io/uring/connection.h"  // IWYU pragma: export
#include "server/io/uring/reads.h"       // IWYU pragma: export
#include "server/io/uring/sends.h"       // IWYU pragma: export
#include "server/io/uring/stop_watch.h"  // IWYU pragma: export
#include "server/io/uring/worker.h"      // IWYU pragma: export

#endif  // SERVER_IO_URING_TRANSPORT_H_
