// src/cholmod/registry.cpp: the CHOLMOD held-factor registry.
#include "cholmod/solver.h"

namespace quorlan {

FactorRegistry<CholHeldFactor>& chol_registry() {
  static FactorRegistry<CholHeldFactor> registry;
  return registry;
}

}  // namespace quorlan
