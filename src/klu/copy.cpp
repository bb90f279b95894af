// src/klu/copy.cpp: refactorization storage shaped as an earlier KLU factorization.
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

// `count` doubles from klu_malloc where the source has a block, not filled;
// a null source stays null. False when out of memory.
template <typename T>
bool allocate_values(T*& out, const T* source, size_t count, klu_common& common) {
  out = nullptr;
  if (!source) return true;
  out = static_cast<T*>(klu_malloc(count > 0 ? count : 1, sizeof(double), &common));
  return out != nullptr;
}

// Redirects an alias into `from`'s block to the same offset in `to`'s.
template <typename T>
T* rebase(T* alias, const void* from, void* to) {
  if (!alias || !from) return nullptr;
  const ptrdiff_t offset = reinterpret_cast<const char*>(alias) - static_cast<const char*>(from);
  return reinterpret_cast<T*>(static_cast<char*>(to) + offset);
}

// KLU packs column k of a block's L (and of its U) at Lip[k] (Uip[k]) doubles
// into the block: Llen[k] int row indices, padded to whole doubles, then as
// many values. The indices of one column, with their padding.
void copy_indices(double* out, const double* source, size_t offset, int length) {
  const size_t units = (static_cast<size_t>(length) * sizeof(int) + sizeof(double) - 1) /
                       sizeof(double);
  if (units > 0) std::memcpy(out + offset, source + offset, units * sizeof(double));
}

// The row indices of block b's columns R[b] .. R[b + 1] - 1 into `to`.
void copy_block_indices(double* to, const klu_numeric& source, const klu_symbolic& symbolic,
                        int b) {
  const auto* from = static_cast<const double*>(source.LUbx[b]);
  for (int k = symbolic.R[b]; k < symbolic.R[b + 1]; ++k) {
    copy_indices(to, from, static_cast<size_t>(source.Lip[k]), source.Llen[k]);
    copy_indices(to, from, static_cast<size_t>(source.Uip[k]), source.Ulen[k]);
  }
}

// One LU block of LUsize[b] doubles (real KLU), holding columns
// R[b] .. R[b + 1] - 1: only their row indices copied.
bool copy_block(void*& out, const klu_numeric& source, const klu_symbolic& symbolic, int b,
                klu_common& common) {
  out = nullptr;
  const void* block = source.LUbx[b];
  if (!block) return true;
  const size_t units = source.LUsize ? static_cast<size_t>(source.LUsize[b]) : 0;
  out = klu_malloc(units > 0 ? units : 1, sizeof(double), &common);
  if (!out) return false;
  copy_block_indices(static_cast<double*>(out), source, symbolic, b);
  return true;
}

bool copy_blocks(klu_numeric& out, const klu_numeric& source, const klu_symbolic& symbolic,
                 klu_common& common) {
  const size_t blocks = static_cast<size_t>(source.nblocks);
  out.LUbx = static_cast<void**>(klu_malloc(blocks, sizeof(void*), &common));
  if (!out.LUbx) return false;
  for (size_t b = 0; b < blocks; ++b) out.LUbx[b] = nullptr;
  for (int b = 0; b < source.nblocks; ++b) {
    if (!copy_block(out.LUbx[b], source, symbolic, b, common)) return false;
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

bool copy_fields(klu_numeric& out, const klu_numeric& source, const klu_symbolic& symbolic,
                 klu_common& common) {
  const size_t n = static_cast<size_t>(source.n);
  const size_t off = static_cast<size_t>(source.nzoff) + 1;
  const size_t blocks = static_cast<size_t>(source.nblocks);
  if (!copy_array(out.Pnum, source.Pnum, n, common) ||
      !copy_array(out.Pinv, source.Pinv, n, common) ||
      !copy_array(out.Lip, source.Lip, n, common) || !copy_array(out.Uip, source.Uip, n, common) ||
      !copy_array(out.Llen, source.Llen, n, common) ||
      !copy_array(out.Ulen, source.Ulen, n, common) ||
      !copy_array(out.LUsize, source.LUsize, blocks, common) ||
      !allocate_values(out.Udiag, static_cast<const void*>(source.Udiag), n, common) ||
      !allocate_values(out.Rs, source.Rs, n, common) || !allocate_work(out, source, common) ||
      !copy_array(out.Offp, source.Offp, n + 1, common) ||
      !copy_array(out.Offi, source.Offi, off, common) ||
      !allocate_values(out.Offx, static_cast<const void*>(source.Offx), off, common)) {
    return false;
  }
  return source.LUbx ? copy_blocks(out, source, symbolic, common) : true;
}

// Overwrites `count` items of an existing array with the source's; both
// must exist or neither.
template <typename T>
bool refill_array(T* out, const T* source, size_t count) {
  if (!out || !source) return out == source;
  if (count > 0) std::memcpy(out, source, count * sizeof(T));
  return true;
}

// Block b of `storage` made to hold the source's: kept where it holds as many
// doubles (LUsize then records what it holds, for klu_free's accounting),
// else reallocated; a block the source has none of is freed.
bool reshape_block(klu_numeric& storage, const klu_numeric& source, const klu_symbolic& symbolic,
                   int b, klu_common& common) {
  void*& block = storage.LUbx[b];
  size_t& held = storage.LUsize[b];
  if (!source.LUbx[b]) {
    if (block) klu_free(block, held, sizeof(double), &common);
    block = nullptr;
    return true;
  }
  const size_t needed = source.LUsize[b] > 0 ? source.LUsize[b] : 1;
  if (!block || held < needed) {
    if (block) klu_free(block, held, sizeof(double), &common);
    block = klu_malloc(needed, sizeof(double), &common);
    if (!block) return false;
    held = needed;
  }
  copy_block_indices(static_cast<double*>(block), source, symbolic, b);
  return true;
}

}  // namespace

bool klu_reshape_storage(klu_numeric& storage, const klu_numeric& source,
                         const klu_symbolic& symbolic, klu_common& common) {
  // The analysis fixes these; anything else is not storage of this pattern.
  if (storage.n != source.n || storage.nblocks != source.nblocks ||
      storage.nzoff != source.nzoff || storage.worksize != source.worksize ||
      !storage.LUbx != !source.LUbx || !storage.LUsize != !source.LUsize ||
      (source.LUbx && !source.LUsize) ||
      !storage.Udiag != !source.Udiag || !storage.Rs != !source.Rs ||
      !storage.Offx != !source.Offx || !storage.Work != !source.Work) {
    return false;
  }
  const size_t n = static_cast<size_t>(source.n);
  const size_t off = static_cast<size_t>(source.nzoff) + 1;
  if (!refill_array(storage.Pnum, source.Pnum, n) || !refill_array(storage.Pinv, source.Pinv, n) ||
      !refill_array(storage.Lip, source.Lip, n) || !refill_array(storage.Uip, source.Uip, n) ||
      !refill_array(storage.Llen, source.Llen, n) || !refill_array(storage.Ulen, source.Ulen, n) ||
      !refill_array(storage.Offp, source.Offp, n + 1) ||
      !refill_array(storage.Offi, source.Offi, off)) {
    return false;
  }
  storage.lnz = source.lnz;
  storage.unz = source.unz;
  storage.max_lnz_block = source.max_lnz_block;
  storage.max_unz_block = source.max_unz_block;
  storage.Xwork = rebase(source.Xwork, source.Work, storage.Work);
  storage.Iwork = rebase(source.Iwork, source.Work, storage.Work);
  for (int b = 0; source.LUbx && b < source.nblocks; ++b) {
    if (!reshape_block(storage, source, symbolic, b, common)) return false;
  }
  return true;
}

KluNumericPtr klu_refactor_storage(const klu_numeric& source, const klu_symbolic& symbolic,
                                   klu_common& common) {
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
  if (!copy_fields(*raw, source, symbolic, common)) return nullptr;
  return copy;
}

}  // namespace quorlan
