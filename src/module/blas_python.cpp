// src/module/blas_python.cpp: locating the mkl wheel's runtime, and the binding's report.
#include "module/blas_python.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blas/binding.h"
#include "shared/library_threads.h"

namespace nb = nanobind;

namespace quorlan {
namespace {

bool system_blas_chosen() {
  const char* choice = std::getenv("QUORLAN_BLAS");
  return choice != nullptr && std::strcmp(choice, "system") == 0;
}

// libmkl_rt.so.* of the mkl distribution, resolved; empty when not installed.
std::string mkl_runtime_path() {
  try {
    nb::object files = nb::module_::import_("importlib.metadata").attr("files")("mkl");
    if (files.is_none()) return {};
    for (nb::handle file : files) {
      const std::string name = nb::cast<std::string>(file.attr("name"));
      if (name.rfind("libmkl_rt.so", 0) != 0) continue;
      const std::string located = nb::cast<std::string>(nb::str(file.attr("locate")()));
      char resolved[PATH_MAX];
      if (realpath(located.c_str(), resolved) != nullptr) return resolved;
    }
  } catch (const nb::python_error&) {
    // PackageNotFoundError: no wheel, the system libraries serve.
  }
  return {};
}

}  // namespace

void bind_blas() {
  if (blas::bound()) return;
  blas::bind(system_blas_chosen() ? std::string() : mkl_runtime_path());
}

nb::dict blas_backend() {
  nb::dict out;
  out["vendor"] = blas::vendor();
  out["path"] = blas::path();
  out["libraries"] = blas::libraries();
  out["threads"] = blas::has_threads() ? nb::object(nb::int_(thread_setting())) : nb::none();
  return out;
}

}  // namespace quorlan
