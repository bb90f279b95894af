// src/shared/float_modes.h: IEEE denormals for the library calls, whatever the caller's thread flushes.
//
// XLA runs its threads with flush-to-zero and denormals-are-zero set, NumPy
// callers without: a matrix with a denormal entry would factor differently
// on the two, and whichever came first would fill the cache the other reads.
// A scope of IeeeDenormals clears both modes on the calling thread and puts
// the caller's back at its end. Every way into the solvers opens one: the
// custom-call entry functions (module/targets.cpp), the NumPy entry points
// (module/numpy.cpp) and the worker pool's threads (shared/parallel.cpp).
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace quorlan {

class IeeeDenormals {
 public:
  IeeeDenormals() : saved_(read()) {
    if (saved_ & kFlushBits) write(saved_ & ~kFlushBits);
  }
  ~IeeeDenormals() {
    if (saved_ & kFlushBits) write(saved_);
  }
  IeeeDenormals(const IeeeDenormals&) = delete;
  IeeeDenormals& operator=(const IeeeDenormals&) = delete;

 private:
#if defined(__x86_64__) || defined(_M_X64)
  // MXCSR: flush-to-zero (results) and denormals-are-zero (operands).
  static constexpr uint64_t kFlushBits = _MM_FLUSH_ZERO_MASK | _MM_DENORMALS_ZERO_MASK;
  static uint64_t read() { return _mm_getcsr(); }
  static void write(uint64_t value) { _mm_setcsr(static_cast<unsigned int>(value)); }
#elif defined(__aarch64__)
  // FPCR: FZ, bit 24, flushes both operands and results.
  static constexpr uint64_t kFlushBits = uint64_t{1} << 24;
  static uint64_t read() {
    uint64_t value;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(value));
    return value;
  }
  static void write(uint64_t value) { __asm__ __volatile__("msr fpcr, %0" : : "r"(value)); }
#else
  // No known flush modes: nothing to clear.
  static constexpr uint64_t kFlushBits = 0;
  static uint64_t read() { return 0; }
  static void write(uint64_t) {}
#endif

  uint64_t saved_;
};

}  // namespace quorlan
