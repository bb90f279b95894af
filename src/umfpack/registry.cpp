// src/umfpack/registry.cpp: the UMFPACK held-factor registry.
#include "umfpack/solver.h"

namespace quorlan {

FactorRegistry<UmfHeldFactor>& umf_registry() {
  static FactorRegistry<UmfHeldFactor> registry;
  return registry;
}

}  // namespace quorlan
