// src/module/lifetimes.cpp: held-factor release, cache figures and byte bounds, per solver by name.
#include "module/lifetimes.h"

#include "cholmod/aat.h"
#include "cholmod/complex.h"
#include "cholmod/solver.h"
#include "klu/complex.h"
#include "klu/solver.h"
#include "umfpack/complex.h"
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

// The same for the named solver's complex companion, whose factorizations
// count under the solver's name (factor ids are unique across registries).
template <class F>
auto with_complex_solver(const std::string& solver, F&& f) {
  if (solver == "klu") return f(KluComplexSolver{});
  if (solver == "umfpack") return f(UmfComplexSolver{});
  return f(CholComplexSolver{});
}

void add_info(SolverInfo& to, const SolverInfo& more) {
  to.analyses += more.analyses;
  to.cached += more.cached;
  to.cached_bytes += more.cached_bytes;
  to.held += more.held;
  to.held_bytes += more.held_bytes;
  to.factorization_bytes += more.factorization_bytes;
  to.factorizations += more.factorizations;
  to.reused_storage += more.reused_storage;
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
  auto release = [id](auto s) { return decltype(s)::release(id); };
  return with_solver(solver, release) || with_complex_solver(solver, release);
}

void set_cache_bytes(const std::string& solver, uint64_t max_bytes) {
  auto bound = [max_bytes](auto s) { decltype(s)::set_max_bytes(max_bytes); };
  with_solver(solver, bound);
  with_complex_solver(solver, bound);
  if (solver == "cholmod") bound_aat_bytes(max_bytes);
}

uint64_t cache_bytes(const std::string& solver) {
  return with_solver(solver, [](auto s) { return decltype(s)::state().max_bytes.load(); });
}

SolverInfo solver_info(const std::string& solver) {
  auto info = [](auto s) { return decltype(s)::info(); };
  SolverInfo out = with_solver(solver, info);
  SolverInfo complex = with_complex_solver(solver, info);
  // CHOLMOD's and KLU's complex records share the real analyses; UMFPACK's have their own.
  if (solver != "umfpack") complex.analyses = 0;
  add_info(out, complex);
  if (solver == "cholmod") add_info(out, aat_info());
  return out;
}

}  // namespace quorlan
