// src/klu/refactor.cpp: deep copies of KLU numerics and refactorization with remembered pivots.
#include "klu/refactor.h"

#include <cmath>
#include <cstring>

namespace quorlan {

std::atomic<bool> klu_refactor_setting{false};
std::atomic<uint64_t> klu_refactor_count{0};

void set_klu_refactor(bool on) { klu_refactor_setting.store(on); }

bool klu_refactor_enabled() { return klu_refactor_setting.load(); }

std::shared_ptr<const KluPivotTemplate> KluPivotSlot::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pivots_;
}

void KluPivotSlot::put(std::shared_ptr<const KluPivotTemplate> pivots) {
  std::lock_guard<std::mutex> lock(mutex_);
  pivots_ = std::move(pivots);
}

namespace {

// Growth and rcond may fall this far below the template's before the pivots
// are judged spent: at half, residuals on circuit and convection-diffusion
// sequences stay those of fresh factorizations, while a randomly perturbed
// sequence already falls back at a tenth.
constexpr double kWorstRatio = 0.5;

// Copies `count` items of `size` bytes into a block from klu_malloc; a null
// source stays null. False when out of memory.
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

// The LU blocks, each LUsize[b] units of one double (real KLU).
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
      !copy_array(out.Rs, source.Rs, n, common) ||
      !copy_bytes(out.Work, source.Work, source.worksize, common) ||
      !copy_array(out.Offp, source.Offp, n + 1, common) ||
      !copy_array(out.Offi, source.Offi, off, common) ||
      !copy_bytes(out.Offx, source.Offx, off * sizeof(double), common)) {
    return false;
  }
  out.Xwork = rebase(source.Xwork, source.Work, out.Work);
  out.Iwork = rebase(source.Iwork, source.Work, out.Work);
  return source.LUbx ? copy_blocks(out, source, common) : true;
}

bool usable_measure(double v) { return std::isfinite(v) && v > 0.0; }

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

std::shared_ptr<const KluPivotTemplate> make_pivot_template(const CscAssembly& csc,
                                                            double* values,
                                                            klu_symbolic* symbolic,
                                                            const klu_numeric& numeric,
                                                            klu_common& common) {
  auto pivots = std::make_shared<KluPivotTemplate>();
  pivots->numeric = klu_copy_numeric(numeric, common);
  if (!pivots->numeric) return nullptr;
  auto* numeric_rw = const_cast<klu_numeric*>(&numeric);  // both only read it
  if (!klu_rgrowth(const_cast<int32_t*>(csc.col_ptr.data()),
                   const_cast<int32_t*>(csc.row_ind.data()), values, symbolic, numeric_rw,
                   &common) ||
      !klu_rcond(symbolic, numeric_rw, &common)) {
    return nullptr;
  }
  pivots->rgrowth = common.rgrowth;
  pivots->rcond = common.rcond;
  if (!usable_measure(pivots->rgrowth) || !usable_measure(pivots->rcond)) return nullptr;
  return pivots;
}

KluNumericPtr refactor_with(const KluPivotTemplate& pivots, const CscAssembly& csc,
                            double* values, klu_symbolic* symbolic, klu_common& common) {
  KluNumericPtr numeric = klu_copy_numeric(*pivots.numeric, common);
  if (!numeric) return nullptr;
  int32_t* col_ptr = const_cast<int32_t*>(csc.col_ptr.data());
  int32_t* row_ind = const_cast<int32_t*>(csc.row_ind.data());
  common.status = KLU_OK;
  if (!klu_refactor(col_ptr, row_ind, values, symbolic, numeric.get(), &common) ||
      common.status != KLU_OK) {
    return nullptr;
  }
  if (!klu_rgrowth(col_ptr, row_ind, values, symbolic, numeric.get(), &common) ||
      !usable_measure(common.rgrowth) || common.rgrowth < kWorstRatio * pivots.rgrowth) {
    return nullptr;
  }
  if (!klu_rcond(symbolic, numeric.get(), &common) || !usable_measure(common.rcond) ||
      common.rcond < kWorstRatio * pivots.rcond) {
    return nullptr;
  }
  common.status = KLU_OK;
  klu_refactor_count.fetch_add(1);
  return numeric;
}

}  // namespace quorlan
