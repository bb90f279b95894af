// src/module/module.cpp: the quorlan_cpp extension module.
//
// Importing only registers functions: capsules holding the entry functions
// of the target table, then the controls. No solver library is touched until
// the first call. Functions take positional arguments only and carry no docstrings.
#include <nanobind/nanobind.h>

#include <string>

#include "module/blas_python.h"
#include "module/controls.h"
#include "module/numpy.h"
#include "module/targets.h"

namespace nb = nanobind;

namespace {

// Registers "<op>_capsule" as a function returning a new unnamed capsule around `entry`.
void def_capsule(nb::module_& m, const char* op, quorlan::EntryFunction entry) {
  const std::string name = std::string(op) + "_capsule";  // nanobind copies it
  m.def(name.c_str(), [entry]() { return nb::capsule(reinterpret_cast<void*>(entry)); });
}

}  // namespace

NB_MODULE(quorlan_cpp, m) {
  m.doc() = "SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) as XLA FFI custom calls";
  quorlan::bind_blas();  // before anything can reach SuiteSparse

  for (const quorlan::Target& target : quorlan::targets()) def_capsule(m, target.op, target.f64);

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
