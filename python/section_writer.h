// Writing the sections of an index file from where they lie in memory, each
// section's checksum summed meanwhile on a second thread.
//
// A save copies every byte into the page cache (about 2.3 GB/s on our hosts)
// and sums its xxh3_64 (over 20 GB/s).  Summed first on the saving thread the
// checksums cost a tenth of a save, more when a section is thousands of parts
// (a partitioned index's lists once edits gave each arrays of its own).
// Here both run without the GIL inside one call that returns only once the
// second thread is done, so nothing can end a save while that thread still
// reads the arrays (a thread started from Python could be orphaned by an
// exception landing between its start and its join).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace vantorel_py {

// One section of a file: where it starts, and its bytes, part after part.
struct SectionParts {
  uint64_t offset = 0;
  std::vector<iovec> parts;
};

// pwritev(2)'s signature: the call that writes, which a test replaces with
// one that stops part way.
using PositionalWrite = ssize_t (*)(int fd, const iovec* parts, int count, off_t offset);

// The widest gap between two sections: padding to an alignment.
constexpr size_t kMaxGapBytes = 4096;

// Writes the sections at their offsets into `fd`, zeros from `start` up to
// the first one and from each one's end to the next, and returns each
// section's xxh3_64 (seed 0), in their order.  The offsets must grow, the
// first at or after `start`, with gaps of at most kMaxGapBytes.  A write cut
// short goes on from where it stopped; one stopped by a signal calls
// `after_signal()`, which may throw to end the writing (a signal handler's
// exception), and is retried otherwise.
//
// Throws std::invalid_argument for offsets out of order or too far apart
// (before writing anything) and std::system_error for a write that fails; no
// thread is left behind by any exception.
std::vector<uint64_t> write_sections(int fd, uint64_t start,
                                     const std::vector<SectionParts>& sections,
                                     const std::function<void()>& after_signal,
                                     PositionalWrite write = ::pwritev);

}  // namespace vantorel_py
