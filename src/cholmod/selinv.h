// src/cholmod/selinv.h: selected entries of the inverse of an SPD matrix.
//
// The entries of A^-1 on the pattern of its Cholesky factor are computed
// without forming the dense inverse: block by block with dense kernels on a
// supernodal factor (selinv_supernodal.h), by the scalar recurrences on a
// simplicial LDL' copy of a simplicial one (selinv_simplicial.h). The
// requested triplet positions are then read off in the input's own
// numbering; positions outside the factor's pattern come from solves with
// the factor, one per distinct column.
//
// The answer is kept with the numeric record (CholNumeric::kept_inverse),
// computed once however many threads ask at the same time, so a repeat with
// the same values is a copy. It costs 8 bytes per triplet, like the value
// copy of the record's cache entry, and dies with the record; the inverse on
// the factor's pattern, as large as the factor, is freed as soon as the
// answer is read from it.
#pragma once

#include <cstdint>
#include <vector>

#include "cholmod/numeric.h"
#include "cholmod/pattern.h"
#include "ffi/buffers.h"
#include "ffi/errors.h"

namespace quorlan {

// One pattern's answer: entry k is that of triplet k. A numeric record is
// filed under one pattern only, so its requests are that pattern's triplets;
// `request` still names the pattern, so that any other request is answered
// afresh instead of from the kept one.
struct CholKeptInverse {
  const CholPattern* request = nullptr;
  std::vector<double> entries;
};

// out[k] = entry (coo_rows[k], coo_cols[k]) of the inverse, for the pattern's
// `count` triplets. Code 13 on failure, retried by the next call.
ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t count,
                            double* out);

// The same entries, computed afresh (not kept), and the trace of the inverse.
ffi::Error selected_inverse_and_trace(const CholPattern& pattern, CholNumeric& numeric,
                                     int64_t count, double* out, double& trace);

// Target: (Ai, Aj, Ax) -> inv_entries (one per triplet), attribute "n".
ffi::Error selinv_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result inv_entries,
                         int64_t n) noexcept;

}  // namespace quorlan
