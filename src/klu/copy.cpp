// src/klu/copy.cpp: copies of KLU numeric objects for klu_refactor.
#include "klu/copy.h"

#include <cstddef>
#include <cstring>

namespace quorlan {
namespace {

// `count` items copied into a block from klu_malloc; a null source stays
// null. False when out of memory.
template <typename T>
bool copy_array(T*& out, const T* source, size_t count, klu_common& common) {
  out = nullptr;
  if (!source) return true;
  out = static_cast<T*>(klu_malloc(count, sizeof(T), &common));
  if (!out) return false;
  if (count > 0) std::memcpy(out, source, count * sizeof(T));
  return true;
}

bool copy_bytes(void*& out, const void* source, size_t bytes, klu_common& common) {
  out = nullptr;
  if (!source) return true;
  out = klu_malloc(bytes, 1, &common);
  if (!out) return false;
  if (bytes > 0) std::memcpy(out, source, bytes);
  return true;
}

// Redirects an alias into `from`'s block to the same offset in `to`'s.
template <typename T>
T* rebase(T* alias, const void* from, void* to) {
  if (!alias || !from) return nullptr;
  const ptrdiff_t offset = reinterpret_cast<const char*>(alias) - static_cast<const char*>(from);
  return reinterpret_cast<T*>(static_cast<char*>(to) + offset);
}

// The LU blocks, each LUsize[b] units of one double (real KLU); blocks of
// one row have none.
bool copy_blocks(klu_numeric& out, const klu_numeric& source, klu_common& common) {
  const size_t blocks = static_cast<size_t>(source.nblocks);
  out.LUbx = static_cast<void**>(klu_malloc(blocks, sizeof(void*), &common));
  if (!out.LUbx) return false;
  for (size_t b = 0; b < blocks; ++b) out.LUbx[b] = nullptr;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t units = source.LUsize ? source.LUsize[b] : 0;
    if (!copy_bytes(out.LUbx[b], source.LUbx[b], units * sizeof(double), common)) return false;
  }
  return true;
}

// Work is scratch of solves and factorizations: sized, not copied.
bool allocate_work(klu_numeric& out, const klu_numeric& source, klu_common& common) {
  out.Work = nullptr;
  if (!source.Work) return true;
  out.Work = klu_malloc(source.worksize, 1, &common);
  if (!out.Work) return false;
  out.Xwork = rebase(source.Xwork, source.Work, out.Work);
  out.Iwork = rebase(source.Iwork, source.Work, out.Work);
  return true;
}

bool copy_fields(klu_numeric& out, const klu_numeric& source, klu_common& common) {
  const size_t n = static_cast<size_t>(source.n);
  const size_t off = static_cast<size_t>(source.nzoff) + 1;
  const size_t blocks = static_cast<size_t>(source.nblocks);
  if (!copy_array(out.Pnum, source.Pnum, n, common) ||
      !copy_array(out.Pinv, source.Pinv, n, common) ||
      !copy_array(out.Lip, source.Lip, n, common) || !copy_array(out.Uip, source.Uip, n, common) ||
      !copy_array(out.Llen, source.Llen, n, common) ||
      !copy_array(out.Ulen, source.Ulen, n, common) ||
      !copy_array(out.LUsize, source.LUsize, blocks, common) ||
      !copy_bytes(out.Udiag, source.Udiag, n * sizeof(double), common) ||
      !copy_array(out.Rs, source.Rs, n, common) || !allocate_work(out, source, common) ||
      !copy_array(out.Offp, source.Offp, n + 1, common) ||
      !copy_array(out.Offi, source.Offi, off, common) ||
      !copy_bytes(out.Offx, source.Offx, off * sizeof(double), common)) {
    return false;
  }
  return source.LUbx ? copy_blocks(out, source, common) : true;
}

}  // namespace

KluNumericPtr klu_copy_numeric(const klu_numeric& source, klu_common& common) {
  auto* raw = static_cast<klu_numeric*>(klu_malloc(1, sizeof(klu_numeric), &common));
  if (!raw) return nullptr;
  // Scalars first, every pointer null, so that a partial copy frees cleanly.
  std::memset(raw, 0, sizeof(klu_numeric));
  raw->n = source.n;
  raw->nblocks = source.nblocks;
  raw->lnz = source.lnz;
  raw->unz = source.unz;
  raw->max_lnz_block = source.max_lnz_block;
  raw->max_unz_block = source.max_unz_block;
  raw->worksize = source.worksize;
  raw->nzoff = source.nzoff;
  KluNumericPtr copy(raw);
  if (!copy_fields(*raw, source, common)) return nullptr;
  return copy;
}

}  // namespace quorlan
