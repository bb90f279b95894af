// src/shared/ordering.h: the fill-reducing ordering an analysis is asked to use.
//
// The "ordered" custom-call targets (module/targets.cpp) carry two extra
// attributes, "ordering" (an OrderingMethod) and "perm" (the user's
// permutation, empty otherwise), and run the plain target's implementation
// inside an OrderingScope: the analysis of a new pattern on that thread reads
// the request (current_ordering), and the pattern cache keys on it, so one
// pattern analysed with two orderings gives two records. Outside a scope the
// request is kDefault with an empty key: the plain targets, quorlan_cpp's
// included, analyse and key exactly as they always did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlan {

enum class OrderingMethod : int64_t {
  kDefault = 0,  // the library's own choice (CHOLMOD: its search over AMD, METIS, NESDIS)
  kNatural = 1,  // no permutation
  kAmd = 2,
  kColamd = 3,   // LU only
  kMetis = 4,
  kNesdis = 5,   // CHOLMOD only
  kGiven = 6,    // the permutation in `perm`
};

struct OrderingRequest {
  OrderingMethod method = OrderingMethod::kDefault;
  std::vector<int32_t> perm;  // kGiven only
  // What the pattern cache compares: empty for kDefault, else the method then perm.
  std::vector<int32_t> key;
};

// The request of the calling thread (kDefault outside any OrderingScope).
const OrderingRequest& current_ordering();

// Sets the calling thread's request for its lifetime, then restores the previous one.
class OrderingScope {
 public:
  OrderingScope(int64_t method, const int64_t* perm, size_t count);
  ~OrderingScope();
  OrderingScope(const OrderingScope&) = delete;
  OrderingScope& operator=(const OrderingScope&) = delete;

 private:
  OrderingRequest previous_;
};

// The option's name as the package spells it ("natural", "amd", ...; "a permutation").
const char* ordering_name(OrderingMethod method);

// True when `request` can serve an order-n analysis: a known method, and for
// kGiven a permutation of 0 .. n-1; otherwise false with the message after `prefix`.
bool check_ordering(const OrderingRequest& request, int64_t n, const char* prefix,
                    std::string& error);

// The message for an ordering that `solver`'s library (or its build) lacks,
// naming the ones it has: `alternatives` like "'amd', 'colamd', 'natural' or a permutation".
std::string ordering_unavailable(const char* prefix, OrderingMethod method, const char* why,
                                 const char* alternatives);

}  // namespace quorlan
