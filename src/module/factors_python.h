// src/module/factors_python.h: quorlan_ext's readers of held factorizations.
//
// Each takes a factor id of one solver's registry (the token the package
// holds; real or complex registry by flag) and returns a dictionary of NumPy
// arrays that own their memory: sparse factors as CSC parts (indptr, indices,
// data), permutations as int64 vectors. A bad token raises ValueError with
// the solver's message; a failed library call raises RuntimeError.
#pragma once

#include <nanobind/nanobind.h>

namespace quorlan {

// Adds cholmod_factors, klu_factors and umfpack_factors to module `m`.
void bind_factor_readers(nanobind::module_& m);

}  // namespace quorlan
