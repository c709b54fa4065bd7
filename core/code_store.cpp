#include "code_store.h"

#include <algorithm>
#include <stdexcept>

namespace vantorel {

CodeStore::CodeStore(const VantorelSpace& space, size_t dim, bool keep_vectors, bool keep_norms_sq)
    : code_size_(space.code_size_bytes_),
      dim_(dim),
      keep_vectors_(keep_vectors),
      keep_norms_sq_(keep_norms_sq),
      coarse_(space) {}

void CodeStore::reserve(size_t extra) {
  // An empty store gets exactly the room asked for, so that an add that
  // fills it whole leaves none spare.  A store that holds entries and must
  // grow grows by a quarter at least: each growth copies it, and a run of
  // small adds must not copy it every time.
  const size_t want = size() + extra;
  const bool grows = want > ids_.owned().capacity();
  const size_t n = grows && size() > 0 ? std::max(want, size() + size() / 4) : want;
  ids_.owned().reserve(n);
  codes_.owned().reserve(n * code_size_);
  coarse_.reserve(n - size());
  if (keep_vectors_) vectors_.owned().reserve(n * dim_);
  if (keep_norms_sq_) norms_sq_.owned().reserve(n);
}

void CodeStore::append(const uint8_t* codes, const float* vectors, const int64_t* ids, size_t n,
                       const float* norms_sq) {
  if (keep_vectors_ && vectors == nullptr)
    throw std::invalid_argument("codes without their vectors for a store that keeps them");
  if (keep_norms_sq_ && norms_sq == nullptr)
    throw std::invalid_argument("codes without their squared norms for a store that keeps them");
  // All the room first (none is taken when the add reserved it), then the
  // plane, whose scratch is the one allocation left: running out of memory
  // leaves every array as it was, never some grown and others not.
  reserve(n);
  coarse_.append(codes, n);
  ids_.owned().insert(ids_.owned().end(), ids, ids + n);
  codes_.owned().insert(codes_.owned().end(), codes, codes + n * code_size_);
  if (keep_vectors_) vectors_.owned().insert(vectors_.owned().end(), vectors, vectors + n * dim_);
  if (keep_norms_sq_) norms_sq_.owned().insert(norms_sq_.owned().end(), norms_sq, norms_sq + n);
}

void CodeStore::append_entries(const CodeStore& source, const size_t* positions, size_t n) {
  if (keep_vectors_ && source.vectors() == nullptr)
    throw std::invalid_argument("codes without their vectors for a store that keeps them");
  if (keep_norms_sq_ && source.norms_sq() == nullptr)
    throw std::invalid_argument("codes without their squared norms for a store that keeps them");
  reserve(n);  // and the plane first, as append
  coarse_.append_entries(source.coarse(), positions, n);
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = positions[i];
    ids_.owned().push_back(source.ids()[pos]);
    codes_.owned().insert(codes_.owned().end(), source.code(pos), source.code(pos) + code_size_);
    if (keep_vectors_)
      vectors_.owned().insert(vectors_.owned().end(), source.vectors() + pos * dim_,
                              source.vectors() + (pos + 1) * dim_);
    if (keep_norms_sq_) norms_sq_.owned().push_back(source.norms_sq()[pos]);
  }
}

void CodeStore::truncate(size_t n) {
  if (n >= size()) return;
  ids_.owned().resize(n);
  codes_.owned().resize(n * code_size_);
  coarse_.truncate(n);
  if (keep_vectors_) vectors_.owned().resize(n * dim_);
  if (keep_norms_sq_) norms_sq_.owned().resize(n);
}

void CodeStore::remove_at(size_t pos) {
  const size_t last = size() - 1;
  if (pos != last) {
    ids_.owned()[pos] = ids_.owned()[last];
    uint8_t* c = codes_.owned().data();
    std::copy(c + last * code_size_, c + (last + 1) * code_size_, c + pos * code_size_);
    coarse_.move(last, pos);
    if (keep_vectors_) {
      float* v = vectors_.owned().data();
      std::copy(v + last * dim_, v + (last + 1) * dim_, v + pos * dim_);
    }
    if (keep_norms_sq_) norms_sq_.owned()[pos] = norms_sq_.owned()[last];
  }
  truncate(last);
}

void CodeStore::adopt(size_t count, const int64_t* ids, const uint8_t* codes,
                      const uint8_t* coarse_blocks, size_t coarse_bytes,
                      const uint16_t* coarse_norms, const float* vectors, Adoption how,
                      const float* norms_sq) {
  if (keep_vectors_ != (vectors != nullptr))
    throw std::invalid_argument("vectors given for an index that keeps none, or missing");
  if (keep_norms_sq_ != (norms_sq != nullptr))
    throw std::invalid_argument("squared norms given for an index that keeps none, or missing");
  if (coarse_blocks != nullptr) {
    coarse_.adopt(count, coarse_blocks, coarse_bytes, coarse_norms, how);
  } else {
    if (how == Adoption::borrow) throw std::invalid_argument("a borrowed index needs its coarse plane");
    coarse_.build(codes, count);
  }
  ids_.adopt(ids, count, how);
  codes_.adopt(codes, count * code_size_, how);
  if (vectors) vectors_.adopt(vectors, count * dim_, how);
  if (norms_sq) norms_sq_.adopt(norms_sq, count, how);
}

}  // namespace vantorel
