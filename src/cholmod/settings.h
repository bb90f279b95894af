// src/cholmod/settings.h: process-wide CHOLMOD settings.
//
// All atomic: they may change while solves run on other threads, and each
// operation sees either the old or the new value.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorlan {

// Copied into each thread's Common before analysing: CHOLMOD's 0 simplicial,
// 1 automatic, 2 supernodal; other values are passed on unchanged.
inline std::atomic<int32_t> supernodal_setting{1};

// Validity stamp of every thread's remembered pattern; clear_cache adds 1.
inline std::atomic<uint64_t> pattern_generation{1};

}  // namespace quorlan
