// src/klu/solver.cpp: the one instance of KLU's caches, registry and counters.
#include "klu/solver.h"

namespace quorlan {

template struct Solver<KluTraits>;

}  // namespace quorlan
