// src/klu/settings.h: process-wide KLU settings and counters (atomic).
#pragma once

#include <atomic>
#include <cstdint>

namespace quorlan {

// Capacity of each KLU pattern's numeric cache (never 0).
inline std::atomic<uint64_t> lu_cache_size{32};

// Successful KLU numeric factorizations; never reset.
inline std::atomic<uint64_t> klu_factorizations{0};

}  // namespace quorlan
