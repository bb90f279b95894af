// src/assembly/hash.cpp: pattern and value hashes.
#include "assembly/hash.h"

#include <cstring>

namespace quorlan {
namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;

// Mixes `bytes` bytes: whole 8-byte words first, then the tail byte by byte.
uint64_t mix_bytes(uint64_t h, const unsigned char* data, size_t bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);  // little-endian hosts only (x86-64, aarch64)
    h = (h ^ word) * kPrime;
  }
  for (; i < bytes; ++i) h = (h ^ data[i]) * kPrime;
  return h;
}

}  // namespace

uint64_t pattern_hash(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n) {
  uint64_t h = (static_cast<uint64_t>(n) ^ kOffsetBasis) * kPrime;
  const size_t bytes = static_cast<size_t>(count) * sizeof(int32_t);
  if (count > 0) {
    h = mix_bytes(h, reinterpret_cast<const unsigned char*>(rows), bytes);
    h = mix_bytes(h, reinterpret_cast<const unsigned char*>(cols), bytes);
  }
  return h;
}

uint64_t value_hash(const double* values, int64_t count) {
  if (count <= 0) return kOffsetBasis;
  return mix_bytes(kOffsetBasis, reinterpret_cast<const unsigned char*>(values),
                   static_cast<size_t>(count) * sizeof(double));
}

}  // namespace quorlan
