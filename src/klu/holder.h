// src/klu/holder.h: one KLU numeric factorization as the caches and held factors keep it.
//
// KLU's solve writes into workspace inside the numeric object, so solves on
// one holder are serialised by its `solve_mutex`; solves on different
// holders run in parallel. Everything else in the numeric object is fixed
// once the holder is published.
#pragma once

#include <cstdint>
#include <mutex>

#include "klu/workspace.h"

namespace quorlan {

struct KluNumericHolder {
  KluNumericPtr numeric;
  std::mutex solve_mutex;
  // The pivot set it was made with (klu/refactor.h), 0 for none remembered:
  // storage that klu_refactor may refill with those pivots.
  uint64_t pivots = 0;
};

}  // namespace quorlan
