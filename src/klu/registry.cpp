// src/klu/registry.cpp: the KLU held-factor registry.
#include "klu/solver.h"

namespace quorlan {

FactorRegistry<KluHeldFactor>& klu_registry() {
  static FactorRegistry<KluHeldFactor> registry;
  return registry;
}

}  // namespace quorlan
