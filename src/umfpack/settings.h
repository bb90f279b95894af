// src/umfpack/settings.h: process-wide UMFPACK settings and counters (atomic).
#pragma once

#include <atomic>
#include <cstdint>

namespace quorlan {

// Capacity of each UMFPACK pattern's numeric cache (never 0).
inline std::atomic<uint64_t> umf_cache_size{32};

// Successful UMFPACK numeric factorizations; never reset.
inline std::atomic<uint64_t> umf_factorizations{0};

}  // namespace quorlan
