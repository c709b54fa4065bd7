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

// Allocates arrays of several megabytes on 2 MiB boundaries and asks the
// kernel for transparent huge pages there (where it grants them only on
// request).  An index's arrays are filled once from end to end, by a load, an
// unpickling or a large add; with 4 KiB pages that costs a page fault every
// 4 KiB and runs at a fraction of memory speed.  Smaller arrays take the
// ordinary allocator.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;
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
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: refused, pages stay small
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

// An array an index either owns, and may grow and edit, or borrows read-only
// from memory someone else keeps alive (a memory-mapped file).  Borrowed
// memory is never written: every edit checks ownership first.
template <class T>
class Column {
 public:
  const T* data() const { return borrowed_ ? view_ : owned_.data(); }
  size_t size() const { return borrowed_ ? view_size_ : owned_.size(); }
  bool borrowed() const { return borrowed_; }

  void borrow(const T* data, size_t size) {
    owned_ = LargeVector<T>();
    view_ = data;
    view_size_ = size;
    borrowed_ = true;
  }
  void assign(const T* data, size_t size) {
    owned_.assign(data, data + size);
    borrowed_ = false;
  }
  LargeVector<T>& owned() {
    if (borrowed_) throw std::logic_error("borrowed column edited");
    return owned_;
  }

 private:
  LargeVector<T> owned_;
  const T* view_ = nullptr;
  size_t view_size_ = 0;
  bool borrowed_ = false;
};

}  // namespace vantorel
