// src/shared/ordering.cpp: the calling thread's ordering request and its checks.
#include "shared/ordering.h"

#include <utility>

namespace quorlan {
namespace {

// Keeps one ordering request per thread and validates it. A scope swaps its request in on
// construction and puts the earlier one back on destruction, while readers on that thread see
// whichever is current. Building a scope rejects nothing: unknown methods and bad entries are
// stored, and check_ordering reports them later.
thread_local OrderingRequest thread_request;

}  // namespace

// The reference is to the thread's own object, so its contents change when a scope opens or
// closes.
const OrderingRequest& current_ordering() { return thread_request; }

OrderingScope::OrderingScope(int64_t method, const int64_t* perm, size_t count)
    : previous_(std::move(thread_request)) {
  OrderingRequest request;
  request.method = static_cast<OrderingMethod>(method);
  if (request.method != OrderingMethod::kDefault) {
    // Out-of-range entries are kept as -1 so that check_ordering refuses them.
    for (size_t k = 0; k < count; ++k) {
      const int64_t v = perm[k];
      // Narrowing directly would turn 4294967297 into 1, which could pass as a valid index.
      request.perm.push_back(v >= 0 && v <= INT32_MAX ? static_cast<int32_t>(v) : -1);
    }
    request.key.reserve(request.perm.size() + 1);
    // The method leads, so even an empty perm gives a non-empty key: kAmd gives {2}, kGiven with
    // {2, 0, 1} gives {6, 2, 0, 1}.
    request.key.push_back(static_cast<int32_t>(method));
    request.key.insert(request.key.end(), request.perm.begin(), request.perm.end());
  }
  thread_request = std::move(request);
}

OrderingScope::~OrderingScope() { thread_request = std::move(previous_); }

const char* ordering_name(OrderingMethod method) {
  switch (method) {
    case OrderingMethod::kDefault: return "default";
    case OrderingMethod::kNatural: return "natural";
    case OrderingMethod::kAmd: return "amd";
    case OrderingMethod::kColamd: return "colamd";
    case OrderingMethod::kMetis: return "metis";
    case OrderingMethod::kNesdis: return "nesdis";
    case OrderingMethod::kGiven: return "a permutation";
  }
  return "unknown";
}

bool check_ordering(const OrderingRequest& request, int64_t n, const char* prefix,
                    std::string& error) {
  const auto method = static_cast<int64_t>(request.method);
  if (method < 0 || method > static_cast<int64_t>(OrderingMethod::kGiven)) {
    error = std::string(prefix) + "unknown ordering " + std::to_string(method);
    return false;
  }
  if (request.method != OrderingMethod::kGiven) return true;
  // Equal length makes the loop below sufficient: n distinct values in range must cover 0 .. n-1.
  // It also turns away a negative n before seen is sized.
  if (static_cast<int64_t>(request.perm.size()) != n) {
    error = std::string(prefix) + "ordering permutation has " +
            std::to_string(request.perm.size()) + " entries but the matrix has order " +
            std::to_string(n);
    return false;
  }
  std::vector<bool> seen(static_cast<size_t>(n), false);
  for (int32_t v : request.perm) {
    // The range tests must precede seen[v], which they keep in bounds. For n = 3, {0, 2, 2} fails
    // at the second 2.
    if (v < 0 || v >= n || seen[v]) {
      error = std::string(prefix) + "ordering must be a permutation of 0 .. n-1";
      return false;
    }
    seen[v] = true;
  }
  return true;
}

std::string ordering_unavailable(const char* prefix, OrderingMethod method, const char* why,
                                 const char* alternatives) {
  return std::string(prefix) + "ordering='" + ordering_name(method) + "' " + why + "; use " +
         alternatives;
}

}  // namespace quorlan
