// src/module/ext.cpp: the quorlan_ext extension, quorlan's companion entry points.
//
// It offers the table of custom-call targets as one dictionary, float32 twins
// included, for the Python package to register, and the lifetime controls the
// package's factor objects use: releasing a held factor, the caches' figures
// and their byte bounds. Its entry functions live in
// libquorlan_core, like quorlan_cpp's, so both reach the same caches,
// registries and counters. The LU settings that change rounding (KLU
// refactorization, UMFPACK's strategy from the pattern) are set here only, so
// quorlan_cpp alone keeps the libraries' defaults.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
// NumPy's C API, for the held arrays' block only (this source's own API table).
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blas/binding.h"
#include "cholmod/factorize.h"
#include "cholmod/settings.h"
#include "module/blas_python.h"
#include "module/controls.h"
#include "module/factors_python.h"
#include "klu/refactor.h"
#include "module/lifetimes.h"
#include "module/targets.h"
#include "shared/library_threads.h"
#include "shared/openmp_teams.h"
#include "umfpack/fill.h"
#include "umfpack/strategy.h"

namespace nb = nanobind;

namespace {

nb::capsule capsule_of(quorlan::EntryFunction entry) {
  return nb::capsule(reinterpret_cast<void*>(entry));
}

// "solve_f64" -> "solve_f32", "solve_c128" -> "solve_c64".
std::string twin_op(const std::string& op) {
  const size_t suffix = op.rfind('_');
  const bool complex = op.compare(suffix, std::string::npos, "_c128") == 0;
  return op.substr(0, suffix) + (complex ? "_c64" : "_f32");
}

// {op: capsule} for every target and its 32-bit twin, each twin after its target,
// the complex companions after the real ones, then the factor options, the
// targets on BCOO index arrays and the ordered twins.
nb::dict registrations() {
  nb::dict out;
  for (const quorlan::TargetTable& table : {quorlan::targets(), quorlan::complex_targets(),
                                            quorlan::option_targets(), quorlan::pair_targets(),
                                            quorlan::ordered_targets()}) {
    for (const quorlan::Target& target : table) {
      out[target.op] = capsule_of(target.f64);
      out[twin_op(target.op).c_str()] = capsule_of(target.f32);
    }
  }
  return out;
}

void check_solver(const std::string& solver) {
  if (quorlan::known_solver(solver)) return;
  std::string names;
  for (const std::string& name : quorlan::solver_names()) names += (names.empty() ? "'" : ", '") + name + "'";
  throw nb::value_error(("solver must be one of " + names + "; got '" + solver + "'").c_str());
}

bool release_factor(const std::string& solver, int64_t id) {
  check_solver(solver);
  return id > 0 && quorlan::release_factor(solver, static_cast<uint64_t>(id));
}

void set_cache_bytes(const std::string& solver, int64_t max_bytes) {
  check_solver(solver);
  if (max_bytes < 0) throw nb::value_error("bytes must be >= 0 (0: no bound)");
  quorlan::set_cache_bytes(solver, static_cast<uint64_t>(max_bytes));
}

int64_t cache_bytes(const std::string& solver) {
  check_solver(solver);
  return static_cast<int64_t>(quorlan::cache_bytes(solver));
}

// {solver: {figure: count}} for every solver.
nb::dict cache_info() {
  nb::dict out;
  for (const std::string& solver : quorlan::solver_names()) {
    const quorlan::SolverInfo info = quorlan::solver_info(solver);
    nb::dict d;
    d["analyses"] = info.analyses;
    d["cached"] = info.cached;
    d["cached_bytes"] = info.cached_bytes;
    d["held"] = info.held;
    d["held_bytes"] = info.held_bytes;
    d["factorization_bytes"] = info.factorization_bytes;
    d["factorizations"] = info.factorizations;
    d["reused_storage"] = info.reused_storage;
    d["max_bytes"] = quorlan::cache_bytes(solver);
    out[solver.c_str()] = d;
  }
  return out;
}

using Index64 = nb::ndarray<const int64_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using Values64 = nb::ndarray<const double, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

void set_umfpack_strategy(const std::string& name) {
  if (!quorlan::set_umfpack_strategy(name)) {
    throw nb::value_error(("quorlan: umfpack strategy must be \"auto\" or \"pattern\", not \"" +
                           name + "\"").c_str());
  }
}

nb::dict umfpack_fill(Index64 indptr, Index64 indices, Values64 data) {
  const int64_t n = static_cast<int64_t>(indptr.shape(0)) - 1;
  if (n < 1 || indices.shape(0) != data.shape(0) ||
      static_cast<int64_t>(indices.shape(0)) < indptr.data()[n]) {
    throw nb::value_error("quorlan: umfpack_fill needs a CSC matrix of order at least 1");
  }
  quorlan::UmfFill fill;
  std::string error;
  bool ok;
  {
    nb::gil_scoped_release release;
    ok = quorlan::umf_measure_fill(indptr.data(), indices.data(), data.data(), n, fill, error);
  }
  if (!ok) throw std::runtime_error(error);
  nb::dict out;
  out["lnz"] = fill.lnz;
  out["unz"] = fill.unz;
  out["strategy"] = fill.symmetric ? "symmetric" : "unsymmetric";
  return out;
}

// True: the default count; False or 0: off; n >= 1: at most n threads.
void set_parallel_factor(nb::handle threads, std::optional<double> min_flops) {
  int32_t count;
  if (nb::isinstance<nb::bool_>(threads)) {
    count = nb::cast<bool>(threads) ? -1 : 0;
  } else if (nb::isinstance<nb::int_>(threads)) {
    const int64_t value = nb::cast<int64_t>(threads);
    if (value < 0 || value > 4096) {
      throw nb::value_error(("quorlan: parallel factor threads must be a bool or 0 to 4096, got " +
                             std::to_string(value)).c_str());
    }
    count = static_cast<int32_t>(value);
  } else {
    throw nb::type_error("quorlan: parallel factor threads must be a bool or an int");
  }
  if (min_flops && !(*min_flops >= 0.0 && std::isfinite(*min_flops))) {
    throw nb::value_error("quorlan: min_flops must be finite and >= 0");
  }
  quorlan::parallel_factor_threads.store(count);
  if (min_flops) quorlan::parallel_factor_min_flops.store(*min_flops);
}

int32_t checked_thread_count(int64_t threads) {
  if (threads < 1 || threads > 4096) {
    throw nb::value_error(("quorlan: threads must be 1 to 4096, got " + std::to_string(threads)).c_str());
  }
  return static_cast<int32_t>(threads);
}

// The one setting governs the pool and the BLAS, so an explicit kernel count
// of set_parallel_factor gives way to it; off stays off.
bool set_threads(int64_t threads) {
  quorlan::set_thread_setting(checked_thread_count(threads));
  int32_t explicit_count = quorlan::parallel_factor_threads.load();
  while (explicit_count > 0 &&
         !quorlan::parallel_factor_threads.compare_exchange_weak(explicit_count, -1)) {
  }
  return quorlan::blas::has_threads();
}

nb::dict parallel_factor() {
  nb::dict out;
  const int32_t setting = quorlan::parallel_factor_threads.load();
  out["on"] = setting != 0;
  out["threads"] = quorlan::parallel_factor_thread_count();
  out["min_flops"] = quorlan::parallel_factor_min_flops.load();
  out["factorizations"] = quorlan::parallel_factorizations.load();
  return out;
}

nb::dict openmp_teams() {
  const quorlan::OpenmpTeamCounts counts = quorlan::openmp_team_counts();
  nb::dict out;
  out["in_place"] = quorlan::openmp_in_place();
  out["run_in_place"] = counts.in_place;
  out["passed_on"] = counts.passed_on;
  return out;
}

// ---------------------------------------------------------------------------
// Held arrays: the contents of a few NumPy arrays, and in one call whether
// arrays given later hold the same (quorlan._repeats, for the index and value
// arrays of a SciPy matrix whose eager call it remembers). Python's own
// copy-and-compare of each array cost more than the compiled call it guarded
// at small orders, and so did the buffer protocol's export of each array; the
// arrays' own fields and memory are read here instead. An array's contents
// are a copy, or, where the caller has them already in memory that never
// changes (NumPy's read-only view of the device array the remembered program
// takes), that memory itself: no second copy to keep, and the bytes compared
// are the very ones the program reads next.
// ---------------------------------------------------------------------------

// The array `object` is when it is a C-contiguous NumPy array (its
// PyArray_NBYTES bytes from PyArray_DATA are its elements), else null: a
// strided view never counts as an array held.
PyArrayObject* contiguous_array(nb::handle object) {
  if (!PyArray_Check(object.ptr())) return nullptr;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object.ptr());
  return PyArray_IS_C_CONTIGUOUS(array) ? array : nullptr;
}

const char* bytes_of(PyArrayObject* array) { return static_cast<const char*>(PyArray_DATA(array)); }

// An equivalent dtype (NumPy's own test: byte order counts, int64 by either
// name does not) and the same shape.
bool same_kind(PyArrayObject* a, PyArrayObject* b) {
  PyArray_Descr* da = PyArray_DESCR(a);
  PyArray_Descr* db = PyArray_DESCR(b);
  return PyArray_NDIM(a) == PyArray_NDIM(b) &&
         std::equal(PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a), PyArray_DIMS(b)) &&
         (da == db || PyArray_EquivTypes(da, db));
}

// `view` may stand for `array`'s bytes: read-only (nothing writes through
// it; the caller vouches that nothing writes its memory at all), C-contiguous,
// of the same kind and holding the same bytes now.
bool stands_for(nb::handle view, PyArrayObject* array) {
  PyArrayObject* v = view.is_none() ? nullptr : contiguous_array(view);
  return v != nullptr && !PyArray_ISWRITEABLE(v) && same_kind(v, array) &&
         PyArray_NBYTES(v) == PyArray_NBYTES(array) &&
         (PyArray_NBYTES(array) == 0 || std::memcmp(bytes_of(v), bytes_of(array), PyArray_NBYTES(array)) == 0);
}

// One array as it was: its dtype, shape and bytes (copied, or those of a view kept).
class HeldArray {
 public:
  // `view`: None, or an array that may stand for `array`'s bytes (see stands_for); else they are copied.
  HeldArray(PyArrayObject* array, nb::handle view)
      : dtype_(nb::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)))),
        shape_(PyArray_DIMS(array), PyArray_DIMS(array) + PyArray_NDIM(array)),
        size_(static_cast<size_t>(PyArray_NBYTES(array))) {
    if (stands_for(view, array)) {
      kept_ = nb::borrow(view);
      bytes_ = bytes_of(reinterpret_cast<PyArrayObject*>(view.ptr()));
    } else {
      copy_.assign(bytes_of(array), bytes_of(array) + size_);
      bytes_ = copy_.data();
    }
  }
  HeldArray(const HeldArray&) = delete;  // `bytes_` may point into `copy_`
  HeldArray& operator=(const HeldArray&) = delete;

  bool held_by(PyArrayObject* array) const {
    PyArray_Descr* dtype = PyArray_DESCR(array);
    PyArray_Descr* held = reinterpret_cast<PyArray_Descr*>(dtype_.ptr());
    return static_cast<size_t>(PyArray_NDIM(array)) == shape_.size() &&
           std::equal(shape_.begin(), shape_.end(), PyArray_DIMS(array)) &&
           static_cast<size_t>(PyArray_NBYTES(array)) == size_ && (dtype == held || PyArray_EquivTypes(dtype, held)) &&
           (size_ == 0 || std::memcmp(PyArray_DATA(array), bytes_, size_) == 0);
  }

  size_t copied_bytes() const { return copy_.size(); }
  bool kept() const { return kept_.is_valid(); }

 private:
  nb::object dtype_;
  std::vector<npy_intp> shape_;
  size_t size_;
  std::vector<char> copy_;
  nb::object kept_;  // the view whose memory `bytes_` is, alive as long as this
  const char* bytes_ = nullptr;
};

// Made whole at construction and never changed, so calls from many threads
// only read it (each holding the interpreter's lock).
class HeldArrays {
 public:
  HeldArrays(nb::args arrays, nb::handle views) {
    const bool viewed = !views.is_none();
    if (viewed && (!PyTuple_Check(views.ptr()) || nb::len(views) != arrays.size())) {
      throw nb::type_error("quorlan: views must be a tuple with an entry per array");
    }
    held_.reserve(arrays.size());
    for (size_t k = 0; k < arrays.size(); ++k) {
      PyArrayObject* array = contiguous_array(arrays[k]);
      if (array == nullptr) throw nb::type_error("quorlan: held arrays must be C-contiguous NumPy arrays");
      held_.push_back(std::make_unique<HeldArray>(array, viewed ? nb::handle(views[k]) : nb::none()));
    }
  }
  HeldArrays(const HeldArrays&) = delete;
  HeldArrays& operator=(const HeldArrays&) = delete;

  // As many arrays as were held, each a C-contiguous NumPy array holding
  // what its counterpart held.
  bool held_by(nb::args arrays) const {
    if (arrays.size() != held_.size()) return false;
    for (size_t k = 0; k < held_.size(); ++k) {
      PyArrayObject* array = contiguous_array(arrays[k]);
      if (array == nullptr || !held_[k]->held_by(array)) return false;
    }
    return true;
  }

  size_t nbytes() const {
    size_t total = 0;
    for (const auto& array : held_) total += array->copied_bytes();
    return total;
  }

  nb::tuple kept() const {
    nb::list out;
    for (const auto& array : held_) out.append(array->kept());
    return nb::tuple(out);
  }

 private:
  std::vector<std::unique_ptr<HeldArray>> held_;
};

void bind_held_arrays(nb::module_& m) {
  if (_import_array() < 0) throw nb::python_error();  // NumPy's C API table, for this source only
  nb::class_<HeldArrays>(m, "HeldArrays",
                         "The contents of C-contiguous NumPy arrays, to tell later whether arrays hold the same.")
      .def("__init__",
           [](HeldArrays* self, nb::args arrays, nb::handle views) { new (self) HeldArrays(arrays, views); },
           nb::arg("arrays"), nb::arg("views").none() = nb::none(),
           "Holds each array's dtype, shape and bytes. `views`, a tuple with an entry per array, may "
           "name for an array a read-only C-contiguous NumPy array of the same dtype and shape holding "
           "the same bytes, in memory that never changes: that memory is kept and read instead of a "
           "copy (an entry that is None, or does not hold the same, leaves the array copied). "
           "TypeError (\"quorlan: held arrays must be C-contiguous NumPy arrays\") for anything else "
           "in place of an array; (\"quorlan: views must be a tuple with an entry per array\").")
      .def("held_by", &HeldArrays::held_by,
           "True when as many arrays are given, each a C-contiguous NumPy array of an equivalent "
           "dtype, the same shape and the same bytes as the one held in its place; False "
           "otherwise (also for an object that is not a NumPy array).")
      .def_prop_ro("nbytes", &HeldArrays::nbytes, "The bytes copied (a view kept is not counted).")
      .def_prop_ro("kept", &HeldArrays::kept, "Per array, whether its view is kept in place of a copy.");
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
  m.def("set_threads", &set_threads, nb::arg("threads"),
        "Sets the thread setting, the most threads one solver call may use (1 to 4096): the calls "
        "in flight divide it, capped by the CPUs the process may use. It starts at the BLAS's "
        "own variable when set, else 1. With the thread rule off every CHOLMOD and UMFPACK call "
        "gives its share to the BLAS; set_parallel_factor(True) spends it on the parallel "
        "kernel, and an explicit set_parallel_factor(n) gives way to it. Returns False when "
        "the BLAS has no thread count (the pool still follows it).");
  m.def("threads", [] { return quorlan::thread_setting(); }, "The thread setting.");
  m.def("set_blas_threads", &set_threads, nb::arg("threads"), "The same as set_threads.");
  m.def("default_threads", &quorlan::default_threads,
        "The setting the package starts with: the BLAS's own variable when set (MKL_NUM_THREADS "
        "or OMP_NUM_THREADS for MKL, OPENBLAS_NUM_THREADS or OMP_NUM_THREADS otherwise), else "
        "min(8, the CPUs the process may use).");
  m.def("set_thread_rule", &quorlan::set_thread_rule, nb::arg("on"),
        "True: CHOLMOD's and UMFPACK's own calls run their BLAS on one thread (more was "
        "measured slower there) and the BLAS's process-wide count is one, so a call's share "
        "goes to the parallel kernel only; False (at load): every call gives its share to the "
        "BLAS.");
  m.def("thread_rule", &quorlan::thread_rule, "Whether set_thread_rule is on.");
  m.def("release_factor", &release_factor, nb::arg("solver"), nb::arg("id"),
        "Removes held factor `id` of `solver` (\"cholmod\", \"klu\", \"umfpack\") from its "
        "registry; False when there is none. A solve that already resolved the token finishes "
        "with it.");
  m.def("cache_info", &cache_info,
        "Returns {solver: {analyses, cached, cached_bytes, held, held_bytes, factorization_bytes, "
        "factorizations, reused_storage, max_bytes}}; factorization_bytes counts each "
        "factorization once, held or cached; reused_storage counts the factorizations built in "
        "the storage of the one their cache entry replaced (CHOLMOD only).");
  m.def("set_cache_bytes", &set_cache_bytes, nb::arg("solver"), nb::arg("bytes"),
        "Bounds each pattern's numeric cache of `solver` by `bytes` as well as by count (0: no "
        "bound, the default); the oldest entries go first, the newest always stays.");
  m.def("cache_bytes", &cache_bytes, nb::arg("solver"), "The byte bound of `solver` (0: none).");
  m.def("cache_clears", &quorlan::cache_clears,
        "How many times quorlan_cpp.clear_cache() has run since load.");
  m.def("set_klu_refactor", &quorlan::set_klu_refactor, nb::arg("on"),
        "KLU factors new values of a known pattern with klu_refactor and the pivots of an "
        "earlier factorization while its checks say they still hold, on patterns where KLU's "
        "analysis predicts it pays and while recent attempts were kept often enough "
        "(process-wide; off at load).");
  m.def("klu_refactor", &quorlan::klu_refactor_enabled, "Whether set_klu_refactor is on.");
  m.def("klu_refactorizations", [] { return quorlan::klu_refactor_count.load(); },
        "KLU factorizations made by klu_refactor with remembered pivots (and kept) since load.");

  // KLU refactorization attempts: kept ones and fallbacks alike.
  m.def("klu_refactor_attempts", [] { return quorlan::klu_refactor_attempts.load(); },
        "KLU value arrays tried with klu_refactor and remembered pivots since load, kept or "
        "not; patterns where refactoring is predicted not to pay, and arrays the attempt rule "
        "skips, are not tried.");
  m.def("klu_pivot_searches", [] { return quorlan::klu_pivot_searches.load(); },
        "KLU value arrays factored afresh, instead of refactored, in search of pivots whose L "
        "and U have fewer entries than the remembered ones (their entries well above the "
        "analysis's estimate), since load.");
  m.def("klu_refactor_cost_ratio",
        [](double flops, double entries) {
          return quorlan::klu_refactor_cost_ratio(flops, entries);
        },
        nb::arg("flops"), nb::arg("entries"),
        "The predicted time of a KLU refactorization and its checks over klu_factor's, for "
        "`flops` (klu_flops) over `entries` of L and U; refactoring is never tried at 0.9 or "
        "more (negative: no prediction).");

  m.def("set_umfpack_strategy", &set_umfpack_strategy, nb::arg("name"),
        "\"pattern\": UMFPACK analyses made from now on take the symmetric or unsymmetric "
        "strategy from the pattern's symmetry and diagonal; \"auto\" (at load): UMFPACK's own "
        "choice (process-wide).");
  quorlan::bind_factor_readers(m);
  m.def("umfpack_strategy", &quorlan::umfpack_strategy, "The current set_umfpack_strategy name.");
  m.def("set_parallel_factor", &set_parallel_factor, nb::arg("threads"),
        nb::arg("min_flops") = nb::none(),
        "Real CHOLMOD factorizations whose supernodal analysis estimates at least `min_flops` "
        "flops (2e8 at load) run on quorlan's parallel supernodal kernel: True uses the thread "
        "setting (set_threads), n at most n until the setting next changes, both capped by the "
        "CPUs the process may use and shared among the library calls in flight; False or 0 (at "
        "load) or a share of one thread leaves them to CHOLMOD. Same factor format; the "
        "rounding may differ from CHOLMOD's.");
  m.def("parallel_factor", &parallel_factor,
        "Returns {\"on\", \"threads\" (what a factorization starting now would use), "
        "\"min_flops\", \"factorizations\" (made by the parallel kernel since load)}.");
  m.def("set_openmp_in_place", &quorlan::set_openmp_in_place, nb::arg("on"),
        "CHOLMOD's OpenMP regions whose team would be one thread (the calls that get one "
        "thread) run on the calling thread, without libgomp building and ending a team: on at "
        "load; the results are the same bit for bit. False sends every region to libgomp.");
  m.def("openmp_teams", &openmp_teams,
        "Returns {\"in_place\" (the setting), \"run_in_place\", \"passed_on\" (regions "
        "run on the calling thread and handed to libgomp since load, all threads)}.");
  m.def("umfpack_fill", &umfpack_fill, nb::arg("indptr"), nb::arg("indices"), nb::arg("data"),
        "Analyses and factors one CSC matrix (int64 indices, sorted rows) outside the caches, "
        "under the current strategy setting; returns {\"lnz\", \"unz\", \"strategy\"}.");
  bind_held_arrays(m);
}
