#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace vantorel {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBasePage = size_t{4} << 10;

// Gives the kernel `advice` (madvise) for the whole pages of `page` bytes
// inside [p, p + bytes): the range rounded inwards, so that no byte outside
// it is touched.  A refusal is ignored (where the advice only helps).
inline void advise_whole_pages(const void* p, size_t bytes, size_t page, int advice) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// Asks the kernel for transparent huge pages on the whole 2 MiB pages inside
// [p, p + bytes) (where it grants them only on request), before anything is
// written there: filling memory of 4 KiB pages costs a page fault every
// 4 KiB and runs at a fraction of memory speed.
inline void advise_huge_pages(void* p, size_t bytes) {
  advise_whole_pages(p, bytes, kHugePage, MADV_HUGEPAGE);
}

// Allocates arrays of several megabytes on 2 MiB boundaries and asks the
// kernel for transparent huge pages there (where it grants them only on
// request).  An index's arrays are filled once from end to end, by a load or
// a large add, which huge pages let run at memory speed.  Smaller arrays take
// the ordinary allocator.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr size_t kLargeBytes = size_t{4} << 20;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) return std::allocator<T>().allocate(n);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, rounded);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kLargeBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      std::free(p);
    }
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

// How an index takes arrays it is given: copied into memory of its own;
// shared, read in place from memory the caller keeps alive and that never
// changes (the bytes of an unpickled index) until an edit copies it first
// (see Column::own); or borrowed read-only from memory the caller keeps
// alive (a memory-mapped file).
enum class Adoption { copy, share, borrow };

// An array an index owns, and may grow and edit, or reads in place from
// memory someone else keeps alive, as Adoption says.  Memory not its own is
// never written: every edit asks for the owned array, which it refuses then.
template <class T>
class Column {
 public:
  const T* data() const { return held_ == Adoption::copy ? owned_.data() : view_; }
  size_t size() const { return held_ == Adoption::copy ? owned_.size() : view_size_; }
  bool borrowed() const { return held_ == Adoption::borrow; }

  void adopt(const T* data, size_t size, Adoption how) {
    if (how == Adoption::copy) {
      owned_.assign(data, data + size);
    } else {
      owned_ = LargeVector<T>();
      view_ = data;
      view_size_ = size;
    }
    held_ = how;
  }
  // Copies shared memory into memory of our own; true when there was any.
  // A failure (memory) leaves the column sharing.
  bool own() {
    if (held_ != Adoption::share) return false;
    adopt(view_, view_size_, Adoption::copy);
    return true;
  }
  LargeVector<T>& owned() {
    if (held_ != Adoption::copy) throw std::logic_error("a column edited in memory not its own");
    return owned_;
  }

 private:
  LargeVector<T> owned_;
  const T* view_ = nullptr;
  size_t view_size_ = 0;
  Adoption held_ = Adoption::copy;
};

}  // namespace vantorel
