#include "section_writer.h"

#include <climits>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vantorel_py {
namespace {

alignas(64) const uint8_t kZeros[kMaxGapBytes] = {};

// Bytes summed between two looks at the stop flag, so that a save whose
// writing failed ends soon after.
constexpr size_t kSumStep = size_t{1} << 22;

void sum_sections(const std::vector<SectionParts>& sections, std::vector<uint64_t>& sums,
                  const std::atomic<bool>& stop) {
  XXH3_state_t state;
  for (size_t s = 0; s < sections.size(); ++s) {
    XXH3_64bits_reset(&state);
    for (const iovec& part : sections[s].parts) {
      const auto* bytes = static_cast<const uint8_t*>(part.iov_base);
      for (size_t done = 0; done < part.iov_len; done += kSumStep) {
        if (stop.load(std::memory_order_relaxed)) return;
        XXH3_64bits_update(&state, bytes + done, std::min(kSumStep, part.iov_len - done));
      }
    }
    sums[s] = XXH3_64bits_digest(&state);
  }
}

// The thread that sums the checksums, joined however the writing ends.
class Summer {
 public:
  Summer(const std::vector<SectionParts>& sections, std::vector<uint64_t>& sums)
      : sections_(sections), sums_(sums) {
    try {
      thread_ = std::thread([this] { sum_sections(sections_, sums_, stop_); });
    } catch (const std::system_error&) {
      // No thread to be had: finish() sums them here, after the writing.
    }
  }
  ~Summer() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  Summer(const Summer&) = delete;
  Summer& operator=(const Summer&) = delete;

  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      sum_sections(sections_, sums_, stop_);
    }
  }

 private:
  const std::vector<SectionParts>& sections_;
  std::vector<uint64_t>& sums_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Everything from `start` to the end of the last section, padding included,
// as the parts of one write.
std::vector<iovec> file_parts(uint64_t start, const std::vector<SectionParts>& sections) {
  std::vector<iovec> out;
  uint64_t at = start;
  for (const SectionParts& section : sections) {
    if (section.offset < at) throw std::invalid_argument("sections overlap or precede the start");
    if (section.offset - at > kMaxGapBytes)
      throw std::invalid_argument("a gap of over " + std::to_string(kMaxGapBytes) +
                                  " bytes before a section");
    if (section.offset > at)
      out.push_back({const_cast<uint8_t*>(kZeros), section.offset - at});  // pwritev only reads it
    at = section.offset;
    for (const iovec& part : section.parts) {
      if (part.iov_len > 0) out.push_back(part);
      at += part.iov_len;
    }
  }
  return out;
}

void write_all(int fd, uint64_t offset, std::vector<iovec> parts,
               const std::function<void()>& after_signal, PositionalWrite write) {
  for (size_t i = 0; i < parts.size();) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - i, IOV_MAX));
    const ssize_t done = write(fd, parts.data() + i, count, static_cast<off_t>(offset));
    if (done < 0) {
      const int error = errno;
      if (error != EINTR) throw std::system_error(error, std::generic_category(), "write");
      after_signal();
      continue;
    }
    // Never for a regular file; looping on it would never end.
    if (done == 0) throw std::system_error(EIO, std::generic_category(), "write wrote nothing");
    offset += static_cast<uint64_t>(done);
    // A write may stop anywhere: skip what went, and the part of a part that
    // went, and write the rest.
    auto left = static_cast<size_t>(done);
    for (; i < parts.size() && left >= parts[i].iov_len; ++i) left -= parts[i].iov_len;
    if (left > 0) {
      parts[i].iov_base = static_cast<uint8_t*>(parts[i].iov_base) + left;
      parts[i].iov_len -= left;
    }
  }
}

}  // namespace

std::vector<uint64_t> write_sections(int fd, uint64_t start,
                                     const std::vector<SectionParts>& sections,
                                     const std::function<void()>& after_signal,
                                     PositionalWrite write) {
  std::vector<iovec> parts = file_parts(start, sections);
  std::vector<uint64_t> sums(sections.size());
  Summer summer(sections, sums);
  write_all(fd, start, std::move(parts), after_signal, write);
  summer.finish();
  return sums;
}

}  // namespace vantorel_py
