// src/module/lifetimes.h: held-factor release, cache figures and byte bounds, per solver by name.
//
// The Python package releases the factors it made once nothing refers to
// them; the token targets themselves never release one. Solvers are named
// as in Python: "cholmod", "klu", "umfpack"; each name covers the solver's
// complex companion too (its held factors, caches and figures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/solver.h"

namespace quorlan {

// The solver names, in table order.
const std::vector<std::string>& solver_names();

// False (with nothing done) for a name not in solver_names().
bool known_solver(const std::string& solver);

// Removes held factor `id` of `solver`; false when it holds none by that id.
bool release_factor(const std::string& solver, uint64_t id);

// Bounds each pattern's numeric cache of `solver` by `max_bytes` (0: no bound).
void set_cache_bytes(const std::string& solver, uint64_t max_bytes);

// The byte bound in force for `solver` (0: none).
uint64_t cache_bytes(const std::string& solver);

SolverInfo solver_info(const std::string& solver);

}  // namespace quorlan
