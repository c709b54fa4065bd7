#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

namespace vantorel {

// Runs body(thread, begin, end) over `count` items split into contiguous
// static blocks, one per thread actually granted (the first count % T threads
// get one item more), never more threads than items.  One thread runs on the
// calling thread without opening a parallel region, which is what a process
// forked after libgomp started its pool needs, and what keeps one item's
// work (one query's probes, say) off threads that would only wait.  An exception in a worker is caught there, the region
// finishes, and the first one is rethrown on the calling thread: an
// exception escaping an OpenMP region would terminate the process.
template <class Body>
void run_in_blocks(size_t count, int threads, const Body& body) {
  if (threads <= 1 || count <= 1) {
    body(size_t{0}, size_t{0}, count);
    return;
  }
  const int team_size = static_cast<int>(std::min(static_cast<size_t>(threads), count));
  std::vector<std::exception_ptr> errors(static_cast<size_t>(team_size));
#pragma omp parallel num_threads(team_size)
  {
    const size_t team = static_cast<size_t>(omp_get_num_threads());
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    const size_t q = count / team, r = count % team;
    const size_t begin = t < r ? t * (q + 1) : t * q + r;
    const size_t size = t < r ? q + 1 : q;
    try {
      if (size > 0) body(t, begin, begin + size);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace vantorel
