// src/module/module.cpp: the quorlan_cpp extension module.
//
// Importing only registers functions: capsules holding the custom-call entry
// functions, then the controls. No solver library is touched until the first
// call. Functions take positional arguments only and carry no docstrings.
#include <nanobind/nanobind.h>

#include "ffi/targets.h"
#include "module/controls.h"
#include "module/numpy.h"

namespace nb = nanobind;

namespace {

using EntryFunction = XLA_FFI_Error* (*)(XLA_FFI_CallFrame*);

// Registers `name` as a function returning a new unnamed capsule around `entry`.
void def_capsule(nb::module_& m, const char* name, EntryFunction entry) {
  m.def(name, [entry]() { return nb::capsule(reinterpret_cast<void*>(entry)); });
}

}  // namespace

NB_MODULE(quorlan_cpp, m) {
  m.doc() = "SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) as XLA FFI custom calls";

  def_capsule(m, "solve_f64_capsule", quorlan_solve_f64);
  def_capsule(m, "solve_batched_f64_capsule", quorlan_solve_batched_f64);
  def_capsule(m, "logdet_f64_capsule", quorlan_logdet_f64);
  def_capsule(m, "selinv_f64_capsule", quorlan_selinv_f64);
  def_capsule(m, "updown_solve_f64_capsule", quorlan_updown_solve_f64);
  def_capsule(m, "factor_solve_f64_capsule", quorlan_factor_solve_f64);
  def_capsule(m, "factor_solve_batched_f64_capsule", quorlan_factor_solve_batched_f64);
  def_capsule(m, "factor_f64_capsule", quorlan_factor_f64);
  def_capsule(m, "solve_factor_f64_capsule", quorlan_solve_factor_f64);
  def_capsule(m, "solve_factor_batched_f64_capsule", quorlan_solve_factor_batched_f64);
  def_capsule(m, "logdet_factor_f64_capsule", quorlan_logdet_factor_f64);
  def_capsule(m, "logdet_factor_batched_f64_capsule", quorlan_logdet_factor_batched_f64);
  def_capsule(m, "lu_solve_f64_capsule", quorlan_lu_solve_f64);
  def_capsule(m, "lu_solve_batched_f64_capsule", quorlan_lu_solve_batched_f64);
  def_capsule(m, "lu_factor_f64_capsule", quorlan_lu_factor_f64);
  def_capsule(m, "lu_solve_factor_f64_capsule", quorlan_lu_solve_factor_f64);
  def_capsule(m, "lu_solve_factor_batched_f64_capsule", quorlan_lu_solve_factor_batched_f64);
  def_capsule(m, "lu_logdet_f64_capsule", quorlan_lu_logdet_f64);
  def_capsule(m, "lu_logdet_batched_f64_capsule", quorlan_lu_logdet_batched_f64);
  def_capsule(m, "lu_logdet_factor_f64_capsule", quorlan_lu_logdet_factor_f64);
  def_capsule(m, "lu_logdet_factor_batched_f64_capsule", quorlan_lu_logdet_factor_batched_f64);
  def_capsule(m, "umf_solve_f64_capsule", quorlan_umf_solve_f64);
  def_capsule(m, "umf_solve_batched_f64_capsule", quorlan_umf_solve_batched_f64);
  def_capsule(m, "umf_factor_f64_capsule", quorlan_umf_factor_f64);
  def_capsule(m, "umf_solve_factor_f64_capsule", quorlan_umf_solve_factor_f64);
  def_capsule(m, "umf_solve_factor_batched_f64_capsule", quorlan_umf_solve_factor_batched_f64);
  def_capsule(m, "umf_logdet_f64_capsule", quorlan_umf_logdet_f64);
  def_capsule(m, "umf_logdet_batched_f64_capsule", quorlan_umf_logdet_batched_f64);
  def_capsule(m, "umf_logdet_factor_f64_capsule", quorlan_umf_logdet_factor_f64);
  def_capsule(m, "umf_logdet_factor_batched_f64_capsule", quorlan_umf_logdet_factor_batched_f64);

  m.def("set_lu_cache_size", &quorlan::set_lu_cache_size);
  m.def("set_umf_cache_size", &quorlan::set_umf_cache_size);
  m.def("set_num_cache_size", &quorlan::set_num_cache_size);
  m.def("solve_np", &quorlan::solve_np);
  m.def("logdet_np", &quorlan::logdet_np);
  m.def("selinv_np", &quorlan::selinv_np);
  m.def("factorization_count", &quorlan::factorization_count);
  m.def("clear_cache", &quorlan::clear_cache);
  m.def("cache_size", &quorlan::cache_size);
  m.def("set_supernodal", &quorlan::set_supernodal);
}
