// src/ffi/widen.cpp: the call-frame conversion behind the float32 twins.
#include "ffi/widen.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace quorlan {
namespace {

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

bool widens(XLA_FFI_DataType t) {
  return t == XLA_FFI_DataType_F32 || t == XLA_FFI_DataType_C64 || t == XLA_FFI_DataType_U32;
}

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
  } else if (b->dtype == XLA_FFI_DataType_C64) {
    // Interleaved (real, imaginary) pairs widen part by part.
    widen_into<float>(twin, twin.floats, XLA_FFI_DataType_C128, 2 * count, copy_in);
  } else {
    widen_into<uint32_t>(twin, twin.ints, XLA_FFI_DataType_S64, count, copy_in);
  }
}

// Narrows a result twin into the caller's buffer; false when a token id does not fit 32 bits.
bool narrow(const Twin& twin) {
  XLA_FFI_Buffer* b = twin.original;
  if (b->dtype == XLA_FFI_DataType_F32 || b->dtype == XLA_FFI_DataType_C64) {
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

}  // namespace

XLA_FFI_Error* run_widened(EntryFunction inner, XLA_FFI_CallFrame* frame) {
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

}  // namespace quorlan
