// src/module/factors_python.cpp: held factorizations as dictionaries of NumPy arrays.
#include "module/factors_python.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cholmod/export.h"
#include "klu/export.h"
#include "umfpack/export.h"

namespace nb = nanobind;

namespace quorlan {
namespace {

// A 1-D NumPy array that takes over `v` (its capsule frees it).
template <class T>
nb::object owned_array(std::vector<T>&& v) {
  // Moving into a heap vector hands over the buffer without copying elements and lets it outlive
  // this call. The caller's vector is spent afterwards, so each result can be wrapped only once.
  auto* held = new std::vector<T>(std::move(v));
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  // The array borrows the vector's memory and holds a reference to the capsule, so the deleter
  // runs only once no array or view needs the buffer.
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(held->data(), {held->size()}, owner));
}

// The values of a CSC part: float64, or complex128 from interleaved pairs.
nb::object values_array(CscParts& part) {
  if (part.values_per_entry == 1) return owned_array(std::move(part.values));
  // Complex entries take two doubles each, so {1, 2, 3, 4} becomes the two values 1+2i and 3+4i.
  // This branch copies, while the real one moves.
  std::vector<std::complex<double>> z(part.values.size() / 2);
  for (size_t k = 0; k < z.size(); ++k) z[k] = {part.values[2 * k], part.values[2 * k + 1]};
  return owned_array(std::move(z));
}

// (data, indices, indptr) of a CSC part, the order scipy.sparse.csc_array takes.
nb::tuple csc_tuple(CscParts& part) {
  nb::object data = values_array(part);
  return nb::make_tuple(data, owned_array(std::move(part.row_ind)),
                        owned_array(std::move(part.col_ptr)));
}

// Runs `read(error)` without the interpreter lock; a token error is ValueError.
template <class Read>
void run_reader(Read&& read) {
  std::string error;
  bool ok;
  {
    // With the lock released, `read` must not touch Python objects; the callers' lambdas fill
    // plain C++ structs only. The scope ends before any exception or dictionary is made, so the
    // lock is held again by then.
    nb::gil_scoped_release release;
    ok = read(error);
  }
  if (ok) return;
  // The message text alone picks the exception type, so rewording an exporter's error can turn a
  // ValueError into a RuntimeError.
  if (error.find("factor token") != std::string::npos) throw nb::value_error(error.c_str());
  throw std::runtime_error(error);
}

nb::dict cholmod_factors(int64_t id, bool complex, bool ldl) {
  CholFactorExport out;
  run_reader([&](std::string& e) { return chol_export_factor(id, complex, ldl, out, e); });
  nb::dict d;
  d["n"] = out.n;
  d["perm"] = owned_array(std::move(out.perm));
  d["L"] = csc_tuple(out.L);
  // The key exists only when `ldl` was asked for; otherwise the dictionary has no "D" at all,
  // rather than None.
  if (ldl) d["D"] = owned_array(std::move(out.d));
  d["held_ll"] = out.held_ll;
  d["held_supernodal"] = out.held_super;
  d["ordering"] = out.ordering;
  return d;
}

// L, U and F each pick real or complex values by their own entry width, while Rs bypasses that
// conversion and keeps its vector's element type.
nb::dict klu_factors(int64_t id, bool complex) {
  KluFactorExport out;
  run_reader([&](std::string& e) { return klu_export_factor(id, complex, out, e); });
  nb::dict d;
  d["n"] = out.n;
  d["L"] = csc_tuple(out.L);
  d["U"] = csc_tuple(out.U);
  d["F"] = csc_tuple(out.F);
  d["P"] = owned_array(std::move(out.P));
  d["Q"] = owned_array(std::move(out.Q));
  d["Rs"] = owned_array(std::move(out.Rs));
  d["blocks"] = owned_array(std::move(out.blocks));
  return d;
}

nb::dict umfpack_factors(int64_t id, bool complex) {
  UmfFactorExport out;
  run_reader([&](std::string& e) { return umf_export_factor(id, complex, out, e); });
  nb::dict d;
  d["n"] = out.n;
  d["L"] = csc_tuple(out.L);
  d["U"] = csc_tuple(out.U);
  d["P"] = owned_array(std::move(out.P));
  d["Q"] = owned_array(std::move(out.Q));
  d["Rs"] = owned_array(std::move(out.Rs));
  // Rs is passed on as exported, so readers need this flag to apply it: a scale of 4 multiplies
  // its row when true and divides it when false.
  d["do_recip"] = out.do_recip;
  return d;
}

}  // namespace

void bind_factor_readers(nb::module_& m) {
  m.def("cholmod_factors", &cholmod_factors, nb::arg("id"), nb::arg("complex") = false,
        nb::arg("ldl") = false,
        "The held CHOLMOD factor `id` as {n, perm, L: (data, indices, indptr), [D], held_ll, "
        "held_supernodal, ordering}: A[perm][:, perm] = L L' (with `ldl`: L D L', L unit lower "
        "triangular, D its diagonal), read from a simplicial copy.");
  m.def("klu_factors", &klu_factors, nb::arg("id"), nb::arg("complex") = false,
        "The held KLU factorization `id` as {n, L, U, F, P, Q, Rs, blocks}: "
        "(A / Rs[:, None])[P][:, Q] = L U + F, F the entries above the diagonal blocks.");
  m.def("umfpack_factors", &umfpack_factors, nb::arg("id"), nb::arg("complex") = false,
        "The held UMFPACK factorization `id` as {n, L, U, P, Q, Rs, do_recip}: "
        "(R A)[P][:, Q] = L U with R = diag(Rs) if do_recip else diag(1 / Rs).");
}

}  // namespace quorlan
