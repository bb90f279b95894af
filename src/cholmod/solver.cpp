// src/cholmod/solver.cpp: the one instance of CHOLMOD's caches, registry and counters.
#include "cholmod/solver.h"

namespace quorlan {

template struct Solver<CholTraits>;

}  // namespace quorlan
