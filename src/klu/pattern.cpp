// src/klu/pattern.cpp: KLU pattern lookup and symbolic analysis.
#include "klu/pattern.h"

#include "ffi/errors.h"
#include "klu/numeric.h"

namespace quorlan {
namespace {

constexpr const char* kPrefix = "quorlan(klu): ";

std::shared_ptr<KluPattern> klu_pattern_build(const int32_t* rows, const int32_t* cols,
                                              int64_t count, int64_t n, std::string& error) {
  if (!check_triplets(rows, cols, count, n, kPrefix, error)) return nullptr;
  auto pattern = std::make_shared<KluPattern>();
  pattern->assign_key(rows, cols, count, n);
  if (has_empty_column(rows, cols, count, n, Triangle::kFull, kPrefix, pattern->empty_column)) {
    return pattern;
  }
  assemble_csc_indices(rows, cols, count, n, Triangle::kFull, pattern->csc);

  klu_common common;
  klu_defaults(&common);
  pattern->symbolic.reset(klu_analyze(static_cast<int32_t>(n), pattern->csc.col_ptr.data(),
                                      pattern->csc.row_ind.data(), &common));
  if (!pattern->symbolic || common.status != KLU_OK) {
    error = status_message(kPrefix, "klu_analyze", common.status);
    return nullptr;
  }
  return pattern;
}

}  // namespace

PatternCache<KluPattern>& klu_pattern_cache() {
  static PatternCache<KluPattern> cache;
  return cache;
}

std::shared_ptr<KluPattern> klu_pattern_lookup(const int32_t* rows, const int32_t* cols,
                                               int64_t count, int64_t n, std::string& error) {
  return klu_pattern_cache().lookup(
      rows, cols, count, n,
      [&](std::string& build_error) { return klu_pattern_build(rows, cols, count, n, build_error); },
      error);
}

}  // namespace quorlan
