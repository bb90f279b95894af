// src/umfpack/solver.cpp: the one instance of UMFPACK's caches, registry and counters.
#include "umfpack/solver.h"

namespace quorlan {

template struct Solver<UmfTraits>;

}  // namespace quorlan
