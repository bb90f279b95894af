// src/ffi/buffers.h: the buffer and attribute types the targets bind, and shape helpers.
//
// Buffers are bound with dynamic rank, so every rank and shape rule is checked
// here, by the implementations. Element counts are int64 products of the
// dimensions (1 for a rank-0 buffer).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "ffi/errors.h"

namespace quorlan {

using I32Buffer = ffi::Buffer<ffi::S32>;
using I64Buffer = ffi::Buffer<ffi::S64>;
using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::ResultBuffer<ffi::F64>;
using I64Result = ffi::ResultBuffer<ffi::S64>;
using I64Span = ffi::Span<const int64_t>;

template <class BufferT>
int64_t element_count(const BufferT& buffer) {
  int64_t count = 1;
  for (int64_t d : buffer.dimensions()) count *= d;
  return count;
}

template <class BufferT>
int64_t rank_of(const BufferT& buffer) {
  return static_cast<int64_t>(buffer.dimensions().size());
}

template <class BufferT>
int64_t dim(const BufferT& buffer, int64_t axis) {
  return buffer.dimensions()[static_cast<size_t>(axis)];
}

// A result declared smaller than what the call writes would be overrun: refuse it.
// One declared larger gets zeros past the first `needed` elements, so that no
// call hands back memory it did not write.
template <class ResultT>
ffi::Error check_result_holds(const char* prefix, const char* name, ResultT& result,
                              int64_t needed) {
  const int64_t have = element_count(*result);
  if (have < needed) {
    return invalid_argument(std::string(prefix) + "result " + name + " must hold at least " +
                            std::to_string(needed) + " elements (got " + std::to_string(have) + ")");
  }
  auto* data = result->typed_data();
  std::fill(data + needed, data + have, 0);
  return ffi::Error::Success();
}

}  // namespace quorlan
