// src/blas/binding.cpp: loading the BLAS, filling the table, and its thread controls.
#include "blas/binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace quorlan::blas {
namespace {

// MKL's service constants (mkl_service.h).
constexpr int kMklInterfaceLp64 = 0;
constexpr int kMklThreadingGnu = 3;

// A dlopen handle, closed unless the binding keeps it.
class Library {
 public:
  explicit Library(const char* file) : handle_(dlopen(file, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  Library& operator=(Library&&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

 private:
  void* handle_;
};

struct Threads {
  int (*get)() = nullptr;
  void (*set)(int) = nullptr;
  int (*set_local)(int) = nullptr;
};

// Everything bound: kept for the life of the process, since CHOLMOD may call it until exit.
struct Binding {
  std::vector<Library> libraries;
  Routines routines;
  Threads threads;
  std::string vendor;
  std::string path;
  std::vector<std::string> files;
  int requested_threads = 0;
};

// The first library of `libraries` that has `name`, or null.
void* find(const std::vector<Library>& libraries, const char* name) {
  for (const Library& library : libraries) {
    if (void* entry = library.symbol(name)) return entry;
  }
  return nullptr;
}

// Fills every slot; returns the name of the first routine missing, or null.
const char* fill(Binding& b) {
  const char* missing = nullptr;
#define QUORLAN_BLAS_FILL(name, parameters, arguments)                                    \
  b.routines.name = reinterpret_cast<decltype(b.routines.name)>(find(b.libraries, #name)); \
  if (b.routines.name == nullptr && missing == nullptr) missing = #name;
  QUORLAN_BLAS_ROUTINES(QUORLAN_BLAS_FILL)
#undef QUORLAN_BLAS_FILL
  return missing;
}

std::string file_of(const void* entry) {
  Dl_info info{};
  if (dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

void record_files(Binding& b) {
  b.path = file_of(reinterpret_cast<const void*>(b.routines.dgemm_));
#define QUORLAN_BLAS_FILE(name, parameters, arguments) \
  b.files.push_back(file_of(reinterpret_cast<const void*>(b.routines.name)));
  QUORLAN_BLAS_ROUTINES(QUORLAN_BLAS_FILE)
#undef QUORLAN_BLAS_FILE
  std::sort(b.files.begin(), b.files.end());
  b.files.erase(std::unique(b.files.begin(), b.files.end()), b.files.end());
}

bool any_set(std::initializer_list<const char*> variables) {
  return std::any_of(variables.begin(), variables.end(),
                     [](const char* v) { return std::getenv(v) != nullptr; });
}

// The leading count of the first variable set ("4", or "4,2" as OpenMP
// writes nested teams); 0 when that variable holds none or none is set.
int requested_count(std::initializer_list<const char*> variables) {
  for (const char* name : variables) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && value >= 1 ? static_cast<int>(std::min<long>(value, 4096)) : 0;
  }
  return 0;
}

template <typename F>
F entry(const Binding& b, const char* name) {
  return reinterpret_cast<F>(find(b.libraries, name));
}

std::optional<Binding> load_mkl(const std::string& path) {
  Library library(path.c_str());
  if (!library.loaded()) return std::nullopt;
  Binding b;
  b.libraries.push_back(std::move(library));
  auto set_interface = entry<int (*)(int)>(b, "MKL_Set_Interface_Layer");
  auto set_layer = entry<int (*)(int)>(b, "MKL_Set_Threading_Layer");
  b.threads = {entry<int (*)()>(b, "MKL_Get_Max_Threads"), entry<void (*)(int)>(b, "MKL_Set_Num_Threads"),
               entry<int (*)(int)>(b, "MKL_Set_Num_Threads_Local")};
  if (!set_interface || !set_layer || !b.threads.get || !b.threads.set || !b.threads.set_local) {
    return std::nullopt;
  }
  if (fill(b) != nullptr) return std::nullopt;
  // Both must precede MKL's first call. SuiteSparse passes 32-bit integers;
  // libgomp is the OpenMP runtime CHOLMOD already runs. A user's layer wins.
  set_interface(kMklInterfaceLp64);
  if (!any_set({"MKL_THREADING_LAYER"})) set_layer(kMklThreadingGnu);
  if (!any_set({"MKL_NUM_THREADS", "OMP_NUM_THREADS"})) b.threads.set(1);
  b.requested_threads = requested_count({"MKL_NUM_THREADS", "OMP_NUM_THREADS"});
  b.vendor = "mkl";
  return b;
}

// libcholmod already loaded both; these handles only find them.
Binding load_system() {
  Binding b;
  for (const char* file : {"libblas.so.3", "liblapack.so.3"}) {
    Library library(file);
    if (library.loaded()) b.libraries.push_back(std::move(library));
  }
  if (const char* missing = fill(b)) {
    // SuiteSparse cannot run without it, and no caller could be told.
    std::fprintf(stderr, "quorlan: no %s in libblas.so.3 or liblapack.so.3\n", missing);
    std::abort();
  }
  b.threads.get = entry<int (*)()>(b, "openblas_get_num_threads");
  b.threads.set = entry<void (*)(int)>(b, "openblas_set_num_threads");
  const bool openblas = b.threads.get != nullptr && b.threads.set != nullptr;
  if (!openblas) b.threads = {};
  if (openblas && !any_set({"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"})) b.threads.set(1);
  b.requested_threads = requested_count({"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"});
  b.vendor = openblas ? "openblas" : "other";
  return b;
}

std::once_flag once;
std::atomic<bool> ready{false};
Binding* binding = nullptr;  // never freed: see Binding

const Binding& current() {
  if (!ready.load(std::memory_order_acquire)) bind("");
  return *binding;
}

}  // namespace

void bind(const std::string& mkl_path) {
  std::call_once(once, [&] {
    std::optional<Binding> mkl = mkl_path.empty() ? std::nullopt : load_mkl(mkl_path);
    binding = new Binding(mkl ? std::move(*mkl) : load_system());
    record_files(*binding);
    ready.store(true, std::memory_order_release);
  });
}

bool bound() { return ready.load(std::memory_order_acquire); }

const Routines& routines() { return current().routines; }

const std::string& vendor() { return current().vendor; }

const std::string& path() { return current().path; }

const std::vector<std::string>& libraries() { return current().files; }

bool has_threads() { return current().threads.set != nullptr; }

bool set_threads(int count) {
  const Threads& t = current().threads;
  if (!t.set) return false;
  t.set(count);
  return true;
}

int requested_threads() { return current().requested_threads; }

int set_local_threads(int count) {
  const Threads& t = current().threads;
  return t.set_local ? t.set_local(count) : -1;
}

}  // namespace quorlan::blas
