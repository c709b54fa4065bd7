#pragma once

#include <omp.h>

#include <cstddef>
#include <exception>
#include <vector>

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

// Runs body(begin, end) over `rows` rows split into contiguous static blocks,
// one per thread actually granted (the first rows % T threads get one row
// more).  An exception in a worker is caught there, the region finishes, and
// the first one is rethrown on the calling thread: an exception escaping an
// OpenMP region would terminate the process.
template <class Body>
void for_each_row_block(size_t rows, int num_threads, const Body& body) {
  if (in_forked_child()) {
    body(size_t{0}, rows);
    return;
  }
  const int requested = requested_threads(rows, num_threads);
  std::vector<std::exception_ptr> errors(static_cast<size_t>(requested));
#pragma omp parallel num_threads(requested)
  {
    const size_t team = static_cast<size_t>(omp_get_num_threads());
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    const size_t q = rows / team, r = rows % team;
    const size_t begin = t < r ? t * (q + 1) : t * q + r;
    const size_t count = t < r ? q + 1 : q;
    try {
      if (count > 0) body(begin, begin + count);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace vantorel_py
