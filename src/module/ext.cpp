// src/module/ext.cpp: the quorlan_ext extension, quorlan's companion entry points.
//
// It offers the table of custom-call targets as one dictionary, float32 twins
// included, for the Python package to register. Its entry functions live in
// libquorlan_core, like quorlan_cpp's, so both reach the same caches,
// registries and counters.
#include <nanobind/nanobind.h>

#include <string>

#include "module/blas_python.h"
#include "module/targets.h"

namespace nb = nanobind;

namespace {

nb::capsule capsule_of(quorlan::EntryFunction entry) {
  return nb::capsule(reinterpret_cast<void*>(entry));
}

// "solve_f64" -> "solve_f32".
std::string twin_op(const std::string& op) { return op.substr(0, op.size() - 4) + "_f32"; }

// {op: capsule} for every target and its float32 twin, each twin after its target.
nb::dict registrations() {
  nb::dict out;
  for (const quorlan::Target& target : quorlan::targets()) {
    out[target.op] = capsule_of(target.f64);
    out[twin_op(target.op).c_str()] = capsule_of(target.f32);
  }
  return out;
}

}  // namespace

NB_MODULE(quorlan_ext, m) {
  m.doc() = "quorlan's companion entry points: the custom-call targets and their float32 twins";
  quorlan::bind_blas();  // before anything can reach SuiteSparse
  m.def("registrations", &registrations,
        "Returns {op: capsule} for every float64 target (\"solve_f64\") and its float32 twin "
        "(\"solve_f32\"), which takes float32 values and uint32 tokens and runs the float64 "
        "handler in float64 and int64.");
  m.def("blas_backend", &quorlan::blas_backend,
        "Returns {\"vendor\", \"path\", \"libraries\", \"threads\"} of the BLAS and LAPACK that "
        "SuiteSparse's calls reach: \"mkl\", \"openblas\" or \"other\", the file dgemm_ is bound to, every "
        "file a routine is bound to, and the thread setting (None when the library has none).");
  m.def("set_blas_threads", &quorlan::set_blas_threads, nb::arg("threads"),
        "Sets the bound BLAS's thread count; returns False when the library has no setting.");
}
