// src/f32/widen.cpp: the quorlan_f32 extension, float32 targets that run quorlan_cpp's handlers.
//
// With jax_enable_x64 off JAX has no float64 or int64 arrays, so the Python
// package calls these targets with float32 values and uint32 factor tokens.
// Each target is bound to one float64 handler of quorlan_cpp and forwards its
// call frame to it, so the caches, the factor registries and clear_cache are
// the same ones:
//   operands: F32 widened to F64, U32 widened to S64; others (S32 indices) as they are;
//   results:  declared F32 or U32, computed as F64 or S64 into scratch, then narrowed;
//   attributes, the execution context and the handler's error pass through unchanged.
// A capsule holds only a function pointer, so the binding lives in a table of
// slots, one entry function per slot.
#include <nanobind/nanobind.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "xla/ffi/api/c_api.h"

namespace nb = nanobind;

namespace {

using EntryFunction = XLA_FFI_Error* (*)(XLA_FFI_CallFrame*);

constexpr size_t kSlots = 64;  // quorlan_cpp has 30 targets
std::array<std::atomic<EntryFunction>, kSlots> bound{};
std::atomic<size_t> used{0};

XLA_FFI_Error* error(const XLA_FFI_Api* api, XLA_FFI_Error_Code code, const char* message) {
  XLA_FFI_Error_Create_Args args;
  std::memset(&args, 0, sizeof(args));
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.message = message;
  args.errc = code;
  return api->XLA_FFI_Error_Create(&args);
}

int64_t element_count(const XLA_FFI_Buffer* b) {
  int64_t count = 1;
  for (int64_t d = 0; d < b->rank; ++d) count *= b->dims[d];
  return count;
}

// The 64-bit twin of one float32/uint32 buffer; other buffers are passed as they are.
struct Twin {
  XLA_FFI_Buffer* original = nullptr;
  XLA_FFI_Buffer wide{};
  std::vector<double> floats;
  std::vector<int64_t> ints;
};

bool widens(XLA_FFI_DataType t) { return t == XLA_FFI_DataType_F32 || t == XLA_FFI_DataType_U32; }

// Points the twin's wide buffer at `storage` (one Wide per element of the
// original), filled from the original's Narrow elements when it is an operand.
template <class Narrow, class Wide>
void widen_into(Twin& twin, std::vector<Wide>& storage, XLA_FFI_DataType wide_type, int64_t count,
                bool copy_in) {
  storage.resize(count);
  if (copy_in) {
    const Narrow* in = static_cast<const Narrow*>(twin.original->data);
    for (int64_t i = 0; i < count; ++i) storage[i] = in[i];
  }
  twin.wide.dtype = wide_type;
  twin.wide.data = storage.data();
}

// Makes the twin of `b`, copying its contents when it is an operand.
void make_twin(Twin& twin, XLA_FFI_Buffer* b, bool copy_in) {
  const int64_t count = element_count(b);
  twin.original = b;
  twin.wide = *b;
  if (b->dtype == XLA_FFI_DataType_F32) {
    widen_into<float>(twin, twin.floats, XLA_FFI_DataType_F64, count, copy_in);
  } else {
    widen_into<uint32_t>(twin, twin.ints, XLA_FFI_DataType_S64, count, copy_in);
  }
}

// Narrows a result twin into the caller's buffer; false when a token id does not fit 32 bits.
bool narrow(const Twin& twin) {
  XLA_FFI_Buffer* b = twin.original;
  if (b->dtype == XLA_FFI_DataType_F32) {
    float* out = static_cast<float*>(b->data);
    for (size_t i = 0; i < twin.floats.size(); ++i) out[i] = static_cast<float>(twin.floats[i]);
    return true;
  }
  uint32_t* out = static_cast<uint32_t*>(b->data);
  for (size_t i = 0; i < twin.ints.size(); ++i) {
    if (twin.ints[i] < 0 || twin.ints[i] > std::numeric_limits<uint32_t>::max()) return false;
    out[i] = static_cast<uint32_t>(twin.ints[i]);
  }
  return true;
}

// Replaces every widening buffer of `count` pointers by its twin.
void widen_all(int64_t count, void** pointers, std::vector<Twin>& twins, bool copy_in) {
  twins.reserve(count);
  for (int64_t i = 0; i < count; ++i) {
    auto* b = static_cast<XLA_FFI_Buffer*>(pointers[i]);
    if (!widens(b->dtype)) continue;
    twins.emplace_back();
    make_twin(twins.back(), b, copy_in);
    pointers[i] = &twins.back().wide;
  }
}

XLA_FFI_Error* forward(EntryFunction inner, XLA_FFI_CallFrame* frame) {
  if (inner == nullptr) {
    return error(frame->api, XLA_FFI_Error_Code_INTERNAL, "quorlan(f32): target is not bound to a handler");
  }
  // Metadata queries and other stages carry no buffers to convert.
  if (frame->extension_start != nullptr || frame->stage != XLA_FFI_ExecutionStage_EXECUTE) {
    return inner(frame);
  }
  try {
    std::vector<void*> args(frame->args.args, frame->args.args + frame->args.size);
    std::vector<void*> rets(frame->rets.rets, frame->rets.rets + frame->rets.size);
    std::vector<Twin> arg_twins, ret_twins;
    widen_all(frame->args.size, args.data(), arg_twins, true);
    widen_all(frame->rets.size, rets.data(), ret_twins, false);

    XLA_FFI_CallFrame wide = *frame;
    wide.args.args = args.data();
    wide.rets.rets = rets.data();
    if (XLA_FFI_Error* failed = inner(&wide)) return failed;
    if (wide.future != nullptr) {
      return error(frame->api, XLA_FFI_Error_Code_INTERNAL, "quorlan(f32): asynchronous handlers are not supported");
    }
    for (const Twin& twin : ret_twins) {
      if (!narrow(twin)) {
        return error(frame->api, XLA_FFI_Error_Code_OUT_OF_RANGE,
                     "quorlan(f32): factor id does not fit a 32-bit token; enable jax_enable_x64");
      }
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    return error(frame->api, XLA_FFI_Error_Code_RESOURCE_EXHAUSTED, "quorlan(f32): out of memory");
  }
}

template <size_t Slot>
XLA_FFI_Error* slot_entry(XLA_FFI_CallFrame* frame) {
  return forward(bound[Slot].load(std::memory_order_acquire), frame);
}

template <size_t... Slots>
constexpr std::array<EntryFunction, sizeof...(Slots)> make_entries(std::index_sequence<Slots...>) {
  return {&slot_entry<Slots>...};
}

constexpr auto entries = make_entries(std::make_index_sequence<kSlots>{});

// Binds the next free slot to the handler in capsule `f64` and returns the slot's capsule.
nb::capsule widened(nb::capsule f64) {
  const size_t slot = used.fetch_add(1);
  if (slot >= kSlots) throw std::runtime_error("quorlan_f32: no free target slot");
  bound[slot].store(reinterpret_cast<EntryFunction>(f64.data()), std::memory_order_release);
  return nb::capsule(reinterpret_cast<void*>(entries[slot]));
}

}  // namespace

NB_MODULE(quorlan_f32, m) {
  m.doc() = "float32 custom-call targets that run quorlan_cpp's float64 handlers";
  m.def("widened", &widened, nb::arg("f64_capsule"),
        "Returns a capsule whose target takes float32 values and uint32 tokens and runs the handler of "
        "`f64_capsule` in float64 and int64.");
}
