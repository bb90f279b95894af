// src/umfpack/strategy.cpp: the pattern's symmetry and diagonal, and the strategy they decide.
#include "umfpack/strategy.h"

#include <algorithm>

namespace quorlan {

// Decides which UMFPACK strategy an analysis asks for. The process-wide atomic setting is read on
// each fill_analysis_control call, which scans the pattern only under "pattern" and otherwise
// keeps the default strategy. The scan counts entries and never looks at values.
std::atomic<int> umf_strategy_setting{static_cast<int>(UmfStrategySetting::kAuto)};

namespace {

constexpr double kSymmetricShare = 0.5;  // mirrored off-diagonal entries
constexpr double kDiagonalShare = 0.9;   // diagonal entries present

bool has_entry(const UmfIndex* col_ptr, const UmfIndex* row_ind, UmfIndex row, UmfIndex col) {
  const UmfIndex* first = row_ind + col_ptr[col];
  const UmfIndex* last = row_ind + col_ptr[col + 1];
  // Needs the column's row indices in ascending order; unsorted ones could hide a mirror that
  // exists.
  return std::binary_search(first, last, row);
}

}  // namespace

bool set_umfpack_strategy(const std::string& name) {
  if (name == "auto") {
    umf_strategy_setting.store(static_cast<int>(UmfStrategySetting::kAuto));
  } else if (name == "pattern") {
    umf_strategy_setting.store(static_cast<int>(UmfStrategySetting::kPattern));
  } else {
    return false;
  }
  return true;
}

std::string umfpack_strategy() {
  return umf_strategy_setting.load() == static_cast<int>(UmfStrategySetting::kPattern) ? "pattern"
                                                                                        : "auto";
}

double pattern_strategy(const UmfIndex* col_ptr, const UmfIndex* row_ind, int64_t n) {
  int64_t diagonal = 0;
  int64_t off = 0;
  int64_t mirrored = 0;
  for (UmfIndex j = 0; j < n; ++j) {
    for (UmfIndex p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const UmfIndex i = row_ind[p];
      if (i == j) {
        ++diagonal;
        continue;
      }
      ++off;
      // Entry (i, j) looks for (j, i) in column i, so a mirrored pair adds two to both counts.
      if (has_entry(col_ptr, row_ind, j, i)) ++mirrored;
    }
  }
  // With 3 off-diagonal entries of which 2 mirror each other, 2 >= 1.5 passes. A purely diagonal
  // pattern passes the first test as 0 >= 0.
  const bool symmetric = static_cast<double>(mirrored) >= kSymmetricShare * static_cast<double>(off) &&
                         static_cast<double>(diagonal) >= kDiagonalShare * static_cast<double>(n);
  return symmetric ? UMFPACK_STRATEGY_SYMMETRIC : UMFPACK_STRATEGY_UNSYMMETRIC;
}

void fill_analysis_control(UmfControl& control, const UmfIndex* col_ptr,
                           const UmfIndex* row_ind, int64_t n) {
  // Must come first, since loading the defaults would overwrite the strategy stored below.
  umf_fill_control(control);
  if (umf_strategy_setting.load() == static_cast<int>(UmfStrategySetting::kPattern)) {
    control[UMFPACK_STRATEGY] = pattern_strategy(col_ptr, row_ind, n);
  }
}

}  // namespace quorlan
