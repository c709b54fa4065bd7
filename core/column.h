#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace vantorel {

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
    owned_ = std::vector<T>();
    view_ = data;
    view_size_ = size;
    borrowed_ = true;
  }
  void assign(const T* data, size_t size) {
    owned_.assign(data, data + size);
    borrowed_ = false;
  }
  std::vector<T>& owned() {
    if (borrowed_) throw std::logic_error("borrowed column edited");
    return owned_;
  }

 private:
  std::vector<T> owned_;
  const T* view_ = nullptr;
  size_t view_size_ = 0;
  bool borrowed_ = false;
};

}  // namespace vantorel
