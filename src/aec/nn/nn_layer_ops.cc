/*
 * Runs the affine and vector-subtract layers and supplies the callback set for each layer type.
 * Layers exchange elements, a 16-bit mantissa plus an exponent of its own, so an affine run
 * converts its input to what the weight precision needs, calls a kernel and converts back. Input
 * and output share one exponent array, so the run must finish reading the input exponents before
 * it writes the output ones.
 */
#include "aec/nn/nn_layer_ops.h"

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_convert.h"
#include "aec/nn/nn_float_kernels.h"
#include "aec/nn/nn_fsmn_layer.h"
#include "aec/nn/nn_kernels.h"
#include "aec/nn/nn_layer_table.h"

namespace redezur {
namespace aec {
namespace {

// These stand in for layers without state of their own, so callers can invoke the callbacks
// without knowing the type, and a delay of 0 adds nothing to a sum.
int NoInit(void*, void*) { return 0; }
int NoReset(void*) { return 0; }
int NoDelay(void*) { return 0; }

}  // namespace

int nn_affine_run(void* /*instance*/, const nn_layer_cursor* c, nn_pass* p) {
  if (c == nullptr || p == nullptr) return kNnNullArgument;
  const int32_t type = c->types[0];
  if (!nn_type_affine(type)) return kNnNullArgument;
  const int64_t in = c->dims[0];
  const int64_t out = c->dims[1];
  const int64_t rows = static_cast<int64_t>(p->frames) * p->streams;
  const uint8_t* bias = nn_type_has_bias(type) ? c->biases : nullptr;
  switch (nn_affine_precision(type)) {
    case 0:
      // Frame format gives each row one exponent, held in a separate array, which frees
      // p->exponents to receive the kernel's output exponents.
      nn_element_to_frame(p->input, p->exponents, rows, in, p->frame_exponents);
      if (type == kNnFixedSigmoid) {
        nn_affine_fixed_sigmoid(rows, in, out, p->input, p->frame_exponents, c->weights, bias,
                                c->shifts, p->output, p->exponents);
      } else {
        nn_affine_fixed(type, rows, in, out, p->input, p->frame_exponents, c->weights, bias,
                        c->shifts, p->output, p->exponents);
      }
      return 0;
    case 1: {
      auto* x = static_cast<float*>(p->scratch_in);
      for (int64_t i = 0; i < rows * in; ++i)
        x[i] = nn_element_to_float(p->input[i], p->exponents[i]);
      if (c->packed != nullptr && c->packed->weights != nullptr) {
        // The packed kernel is not told the layer type, so the activation follows as its own step;
        // nn_affine_float takes the type instead.
        nn_native_float_kernels().affine(rows, in, out, x, *c->packed, p->scratch_out);
        nn_affine_float_activate(type, p->scratch_out, rows * out);
      } else {
        nn_affine_float(type, rows, in, out, x, c->weights, bias, p->scratch_out);
      }
      break;
    }
    default: {
      // Half bit patterns replace the mantissas in place.
      auto* h = reinterpret_cast<uint16_t*>(p->input);
      // Each pattern is as wide as the mantissa it replaces and is written only after that
      // mantissa is read. The layer's input is no longer valid as elements afterwards.
      for (int64_t i = 0; i < rows * in; ++i)
        h[i] = nn_element_to_half(p->input[i], p->exponents[i]);
      if (c->packed != nullptr && c->packed->weights != nullptr) {
        // The packed weights are already widened; the inputs are widened
        // once here rather than once per output unit.
        auto* x = static_cast<float*>(p->scratch_in);
        for (int64_t i = 0; i < rows * in; ++i) x[i] = nn_half_to_float(h[i]);
        nn_native_float_kernels().affine(rows, in, out, x, *c->packed, p->scratch_out);
        nn_affine_float_activate(type, p->scratch_out, rows * out);
      } else {
        nn_affine_float(type, rows, in, out, h, c->weights, bias, p->scratch_out);
      }
      break;
    }
  }
  // Only the float and half paths get here, as the fixed path has returned. By now the input
  // exponents are used up and can be overwritten.
  for (int64_t i = 0; i < rows * out; ++i) {
    nn_float_to_element(p->scratch_out[i], &p->output[i], &p->exponents[i]);
  }
  return 0;
}

int nn_subtract_run(void* /*instance*/, const nn_layer_cursor* c, nn_pass* p) {
  if (c == nullptr || p == nullptr) return kNnNullArgument;
  const int64_t in = c->dims[0];
  const int64_t rows = static_cast<int64_t>(p->frames) * p->streams;
  // One shift serves as the exponent of the whole vector, and the same vector is subtracted from
  // every row.
  const int s = c->shifts[0];
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t k = 0; k < in; ++k) {
      const int64_t i = r * in + k;
      nn_vector_subtract(p->input[i], p->exponents[i], c->sub_vector[k], s, &p->output[i],
                         &p->exponents[i]);
    }
  }
  return 0;
}

nn_layer_ops nn_layer_ops_for(int32_t type) {
  if (nn_type_affine(type)) return {NoInit, nn_affine_run, NoReset, NoDelay};
  if (type == kNnFsmn) return {nn_fsmn_init, nn_fsmn_run, nn_fsmn_reset, nn_fsmn_delay};
  if (type == kNnVectorSubtract) return {NoInit, nn_subtract_run, NoReset, NoDelay};
  // The null run callback tells nn_net_run that there is nothing to call; it handles the skip
  // types in its own loop.
  return {nullptr, nullptr, nullptr, nullptr};
}

}  // namespace aec
}  // namespace redezur
