// src/module/lifetimes.cpp: held-factor release, cache figures and byte bounds, per solver by name.
#include "module/lifetimes.h"

#include "cholmod/solver.h"
#include "klu/solver.h"
#include "umfpack/solver.h"

namespace quorlan {
namespace {

// f(Solver) for the named solver's Solver<T>; the name is checked by the caller.
template <class F>
auto with_solver(const std::string& solver, F&& f) {
  if (solver == "klu") return f(KluSolver{});
  if (solver == "umfpack") return f(UmfSolver{});
  return f(CholSolver{});
}

}  // namespace

const std::vector<std::string>& solver_names() {
  static const std::vector<std::string> names{"cholmod", "klu", "umfpack"};
  return names;
}

bool known_solver(const std::string& solver) {
  for (const std::string& name : solver_names()) {
    if (name == solver) return true;
  }
  return false;
}

bool release_factor(const std::string& solver, uint64_t id) {
  return with_solver(solver, [id](auto s) { return decltype(s)::release(id); });
}

void set_cache_bytes(const std::string& solver, uint64_t max_bytes) {
  with_solver(solver, [max_bytes](auto s) { decltype(s)::set_max_bytes(max_bytes); });
}

uint64_t cache_bytes(const std::string& solver) {
  return with_solver(solver, [](auto s) { return decltype(s)::state().max_bytes.load(); });
}

SolverInfo solver_info(const std::string& solver) {
  return with_solver(solver, [](auto s) { return decltype(s)::info(); });
}

}  // namespace quorlan
