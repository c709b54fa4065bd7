// The test binary's operator new and delete: plain malloc and free, except
// that a test can make the allocation after the next `n` on its thread
// fail (see fail_allocation_after), to run an edit out of memory at
// each of its allocations in turn.  Every form but the aligned ones is
// replaced, so that whatever one form allocates another can free (under
// AddressSanitizer, which checks that they match, too).  In a file of their
// own so that no test inlines them (GCC then takes free on a new'd pointer
// for a mismatch).

#include <cstdlib>
#include <new>

#include "test_support.h"

namespace {
thread_local long allocations_before_failure = -1;
}  // namespace

void vantorel_test::fail_allocation_after(long n) { allocations_before_failure = n; }

void* operator new(size_t n) {
  long& left = allocations_before_failure;
  if (left == 0) throw std::bad_alloc();
  if (left > 0) --left;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
