// src/umfpack/strategy.h: UMFPACK's ordering strategy chosen from a pattern alone.
//
// A pattern's analysis serves every value array of it and runs without
// values, and UMFPACK's automatic choice then judges the diagonal without
// knowing its values: on convection-diffusion it takes the unsymmetric
// strategy and half again as much fill. With the "pattern" setting the
// strategy is decided here from the pattern: symmetric when at least half of
// the off-diagonal entries have their mirror and at least 90 % of the
// diagonal is present (UMFPACK's own thresholds), unsymmetric otherwise.
//
// Off unless set_umfpack_strategy("pattern"): "auto" leaves UMFPACK's
// default. It applies to analyses made from then on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "umfpack/workspace.h"

namespace quorlan {

enum class UmfStrategySetting : int { kAuto = 0, kPattern = 1 };

extern std::atomic<int> umf_strategy_setting;

// False (and nothing changed) for a name other than "auto" or "pattern".
bool set_umfpack_strategy(const std::string& name);
std::string umfpack_strategy();

// UMFPACK_STRATEGY_SYMMETRIC or UMFPACK_STRATEGY_UNSYMMETRIC for the n x n
// pattern in CSC form with sorted, distinct row indices per column.
double pattern_strategy(const UmfIndex* col_ptr, const UmfIndex* row_ind, int64_t n);

// Fills the Control of an analysis: the defaults, and the pattern's strategy
// when the setting asks for it.
void fill_analysis_control(UmfControl& control, const UmfIndex* col_ptr,
                           const UmfIndex* row_ind, int64_t n);

}  // namespace quorlan
