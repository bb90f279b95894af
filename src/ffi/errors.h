// src/ffi/errors.h: error values at the FFI boundary.
//
// Implementations return xla::ffi::Error and never throw: code 3 for bad
// input (shapes, counts, attributes, indices, tokens, symbolic analysis) and
// code 13 for numeric and library failures. `guard` turns any C++ exception
// escaping a body into a code-13 value so nothing unwinds into XLA.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "xla/ffi/api/ffi.h"

namespace quorlan {

namespace ffi = xla::ffi;

inline ffi::Error invalid_argument(std::string message) {
  return ffi::Error::InvalidArgument(std::move(message));
}

inline ffi::Error internal_error(std::string message) {
  return ffi::Error::Internal(std::move(message));
}

// "<prefix><what> failed (status <status>)", the one form of every library status message.
inline std::string status_message(std::string_view prefix, std::string_view what, long long status) {
  std::string text(prefix);
  text.append(what).append(" failed (status ").append(std::to_string(status)).append(")");
  return text;
}

// Runs `body` (returning ffi::Error) and converts any exception into a code-13 error.
template <class Body>
ffi::Error guard(const char* prefix, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    try {
      return internal_error(std::string(prefix) + "out of memory");
    } catch (...) {
      return internal_error("");
    }
  } catch (const std::exception& e) {
    try {
      return internal_error(std::string(prefix) + "internal error: " + e.what());
    } catch (...) {
      return internal_error("");
    }
  } catch (...) {
    try {
      return internal_error(std::string(prefix) + "internal error: unknown exception");
    } catch (...) {
      return internal_error("");
    }
  }
}

}  // namespace quorlan

#define QUORLAN_RETURN_IF_ERROR(expr)        \
  do {                                       \
    ::xla::ffi::Error quorlan_err_ = (expr); \
    if (quorlan_err_.failure()) {            \
      return quorlan_err_;                   \
    }                                        \
  } while (0)
