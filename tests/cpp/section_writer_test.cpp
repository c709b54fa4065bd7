// The section writer: every byte lands where the layout puts it, zeros
// between sections, however the writes stop part way; each checksum is the
// xxh3_64 of its section as one buffer; failures and signal handlers'
// exceptions end it.

#include "section_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

using vantorel_py::SectionParts;
using vantorel_py::write_sections;

// A new empty file, removed with the fixture.
class SectionWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/vantorel_section_writer_XXXXXX";
    fd_ = mkstemp(path_.data());
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }

  std::vector<uint8_t> file_bytes() const {
    std::vector<uint8_t> out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  std::string path_;
  int fd_ = -1;
};

// Sections of seeded bytes cut into parts of the given sizes, each section
// starting at the next multiple of 64 after `gap` bytes past the previous
// one's end, and the file they make from `start` (its first `start` bytes
// left out).
struct Layout {
  std::vector<std::vector<uint8_t>> bytes;  // each section's, whole
  std::vector<SectionParts> sections;
  std::vector<uint8_t> file;
};

Layout layout(uint64_t start, const std::vector<std::vector<size_t>>& part_sizes, size_t gap) {
  Layout l;
  std::mt19937 random(7);
  l.bytes.reserve(part_sizes.size());
  uint64_t at = start;
  for (const auto& sizes : part_sizes) {
    at = (at + gap + 63) / 64 * 64;
    auto& bytes = l.bytes.emplace_back();
    for (size_t size : sizes)
      for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(random()));
    SectionParts& section = l.sections.emplace_back();
    section.offset = at;
    size_t from = 0;
    for (size_t size : sizes) {
      section.parts.push_back({bytes.data() + from, size});
      from += size;
    }
    l.file.resize(at - start, 0);
    l.file.insert(l.file.end(), bytes.begin(), bytes.end());
    at += bytes.size();
  }
  return l;
}

// Parts of every size from none to past a checksum stripe, more of them than
// one writev takes, and one of 5 MiB (summed in pieces); and a section of no
// bytes.
const std::vector<std::vector<size_t>> kMixedParts = [] {
  std::vector<size_t> many;
  for (size_t i = 0; i < 2500; ++i) many.push_back((i * 37) % 301);
  return std::vector<std::vector<size_t>>{{100}, many, {}, {5u << 20, 3}, {1, 0, 64}};
}();

ssize_t whole_writes(int fd, const iovec* parts, int count, off_t offset) {
  return pwritev(fd, parts, count, offset);
}

// At most three parts and 997 bytes a call: writes that end inside a part
// and between two.
ssize_t short_writes(int fd, const iovec* parts, int count, off_t offset) {
  iovec first[3];
  size_t left = 997;
  int taken = 0;
  for (; taken < count && taken < 3 && left > 0; ++taken) {
    first[taken] = parts[taken];
    first[taken].iov_len = std::min(first[taken].iov_len, left);
    left -= first[taken].iov_len;
  }
  return pwritev(fd, first, taken, offset);
}

// Every other call stopped by a signal before it writes anything.
int interrupted_calls = 0;
ssize_t writes_stopped_by_signals(int fd, const iovec* parts, int count, off_t offset) {
  if (++interrupted_calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return short_writes(fd, parts, count, offset);
}

struct WriteCase {
  const char* name;
  vantorel_py::PositionalWrite write;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class SectionWriterWrites : public SectionWriter,
                            public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SectionWriterWrites, EveryByteLandsInPlaceWithItsChecksum) {
  // Gaps of the widest the writer takes, and of the alignment.
  const uint64_t start = 512;
  const Layout l = layout(start, kMixedParts, vantorel_py::kMaxGapBytes - 63);
  int signals = 0;
  const auto sums = write_sections(fd_, start, l.sections, [&] { ++signals; }, GetParam().write);
  std::vector<uint8_t> expected(start, 0);
  expected.insert(expected.end(), l.file.begin(), l.file.end());
  EXPECT_EQ(file_bytes(), expected);
  ASSERT_EQ(sums.size(), l.bytes.size());
  for (size_t s = 0; s < sums.size(); ++s)
    EXPECT_EQ(sums[s], XXH3_64bits(l.bytes[s].data(), l.bytes[s].size())) << "section " << s;
  EXPECT_EQ(signals > 0, GetParam().write == writes_stopped_by_signals);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SectionWriterWrites,
    ::testing::Values(WriteCase{"whole", whole_writes}, WriteCase{"short", short_writes},
                      WriteCase{"stopped_by_signals", writes_stopped_by_signals}),
    [](const auto& info) { return std::string(info.param.name); });

// The disk fills after 10,000 bytes.
ssize_t writes_until_full(int fd, const iovec* parts, int count, off_t offset) {
  if (offset >= 10'000) {
    errno = ENOSPC;
    return -1;
  }
  return short_writes(fd, parts, count, offset);
}

TEST_F(SectionWriter, AFailedWriteThrowsItsError) {
  const Layout l = layout(0, kMixedParts, 0);
  try {
    write_sections(fd_, 0, l.sections, [] {}, writes_until_full);
    FAIL() << "the write did not fail";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
}

TEST_F(SectionWriter, ASignalHandlersExceptionEndsTheWriting) {
  const Layout l = layout(0, kMixedParts, 0);
  interrupted_calls = 0;
  EXPECT_THROW(write_sections(fd_, 0, l.sections, [] { throw std::runtime_error("interrupt"); },
                              writes_stopped_by_signals),
               std::runtime_error);
  EXPECT_EQ(interrupted_calls, 1);
}

TEST_F(SectionWriter, OffsetsOutOfOrderOrTooFarApartAreRefused) {
  Layout l = layout(64, {{10}, {10}}, 0);
  l.sections[1].offset = l.sections[0].offset + 5;  // inside the first
  EXPECT_THROW(write_sections(fd_, 64, l.sections, [] {}), std::invalid_argument);
  l = layout(64, {{10}}, 0);
  EXPECT_THROW(write_sections(fd_, 128, l.sections, [] {}), std::invalid_argument);
  l.sections[0].offset = 128 + vantorel_py::kMaxGapBytes + 1;  // no padding is that wide
  EXPECT_THROW(write_sections(fd_, 128, l.sections, [] {}), std::invalid_argument);
  EXPECT_TRUE(file_bytes().empty());
}

}  // namespace
