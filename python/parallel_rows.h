#pragma once

#include <omp.h>

#include "../core/parallel_blocks.h"

#include <cstddef>

namespace vantorel_py {

// True in a process forked after this module was imported.  libgomp's thread
// pool does not survive fork(): a child that opens a parallel region after
// its parent used one waits forever for threads that no longer exist.
bool in_forked_child();

// Registers the fork handler behind in_forked_child(); called once at import.
void install_fork_guard();

// Thread count a batch of `rows` rows asks for: the calling thread alone up
// to 64 rows, otherwise the space's count, but never more than one thread
// per row (extra threads would get no rows) and never more than
// kThreadsPerProcessor per processor.  libgomp ends the process when it
// cannot create a thread, so an absurd count (say 2**31 - 1, which the
// space accepts) must not reach it; beyond a few threads per processor more
// threads only add contention.
constexpr int kThreadsPerProcessor = 4;

inline int requested_threads(size_t rows, int num_threads) {
  if (rows <= 64) return 1;
  const size_t ceiling = static_cast<size_t>(omp_get_num_procs()) * kThreadsPerProcessor;
  size_t count = static_cast<size_t>(num_threads);
  if (count > rows) count = rows;
  if (count > ceiling) count = ceiling;
  return static_cast<int>(count);
}

// Runs body(begin, end) over `rows` rows in contiguous static blocks, one per
// thread granted (see run_in_blocks); in a forked child, on the calling thread.
template <class Body>
void for_each_row_block(size_t rows, int num_threads, const Body& body) {
  const int threads = in_forked_child() ? 1 : requested_threads(rows, num_threads);
  vantorel::run_in_blocks(rows, threads,
                          [&](size_t, size_t begin, size_t end) { body(begin, end); });
}

}  // namespace vantorel_py
