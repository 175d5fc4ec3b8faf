/*
 * Reads a model file into heap-allocated structures, frees them again and reports the network's
 * input and output widths. Load reads the sections strictly in file order through one ModelReader,
 * since nothing in the file is found by offset. Each array is handed to its owning structure as
 * soon as it is read, so a failure at any later point can release everything through the normal
 * free functions. Whether the layers agree with the array lengths is left to nn_model_check; only
 * the norm vectors are measured here.
 */
#include "aec/nn/nn_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_packed_weights.h"

namespace redezur {
namespace aec {
namespace {

// Sequential little-endian reader that knows how many bytes are left, so a
// count in the file never makes us allocate more than the file holds.
class ModelReader {
 public:
  // If the size cannot be found, remaining_ stays 0 and every read of one byte or more fails.
  explicit ModelReader(FILE* file) : file_(file) {
    if (std::fseek(file_, 0, SEEK_END) == 0) {
      long end = std::ftell(file_);
      remaining_ = end > 0 ? end : 0;
    }
    std::rewind(file_);
  }

  bool ReadBytes(void* out, int64_t n) {
    if (n < 0 || n > remaining_) return false;
    if (n > 0 && std::fread(out, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n)) {
      // After a short read the file position is unknown, so the reader refuses all further data.
      remaining_ = 0;
      return false;
    }
    remaining_ -= n;
    return true;
  }

  bool ReadInt(int32_t* out) {
    uint8_t b[4];
    if (!ReadBytes(b, 4)) return false;
    uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                 (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    // The value is built from single bytes, so the host's byte order does not matter; the copy
    // keeps the bit pattern, sign included.
    std::memcpy(out, &v, 4);
    return true;
  }

  int64_t remaining() const { return remaining_; }

 private:
  FILE* file_;
  int64_t remaining_ = 0;
};

// A counted array: element size, then (size >= 1) count, then the bytes.
// End of file inside the header leaves the array absent without error.
bool ReadCounted(ModelReader* r, void** out, int64_t* bytes) {
  *out = nullptr;
  *bytes = 0;
  int32_t size = 0;
  // Success with a null array means absent. Callers that need the array have to test for null
  // themselves.
  if (!r->ReadInt(&size)) return true;
  // An element size below 1 ends the array's record here: no count follows it in the file.
  if (size < 1) return true;
  int32_t count = 0;
  if (!r->ReadInt(&count)) return true;
  if (count < 1) return true;
  // Two positive 32-bit factors cannot overflow the 64-bit product.
  int64_t n = static_cast<int64_t>(size) * count;
  if (n > r->remaining()) return false;
  void* data = std::malloc(static_cast<size_t>(n));
  if (data == nullptr) return false;
  if (!r->ReadBytes(data, n)) {
    std::free(data);
    return false;
  }
  *out = data;
  *bytes = n;
  return true;
}

// An int32 vector: count, then count elements.
bool ReadIntVector(ModelReader* r, int32_t** out, int64_t* bytes) {
  *out = nullptr;
  *bytes = 0;
  int32_t count = 0;
  if (!r->ReadInt(&count)) return true;
  if (count < 1) return true;
  int64_t n = static_cast<int64_t>(count) * 4;
  if (n > r->remaining()) return false;
  auto* data = static_cast<int32_t*>(std::malloc(static_cast<size_t>(n)));
  if (data == nullptr) return false;
  if (!r->ReadBytes(data, n)) {
    std::free(data);
    return false;
  }
  // The file is little-endian; so are the targets we build for.
  *out = data;
  *bytes = n;
  return true;
}

// The auxiliary section carries nothing the runtime uses; it is read only
// to get past it.
bool SkipAuxiliary(ModelReader* r) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (!r->ReadInt(&v)) return false;
  }
  void* tmp = nullptr;
  int64_t bytes = 0;
  if (!ReadCounted(r, &tmp, &bytes)) return false;
  std::free(tmp);
  int32_t n = 0;
  if (!r->ReadInt(&n) || n < 0) return false;
  int64_t skip = static_cast<int64_t>(n) * 4;
  if (skip > r->remaining()) return false;
  // malloc(0) may return null, which would look like a failure, so an empty list still asks for
  // one byte.
  void* elements = std::malloc(static_cast<size_t>(skip > 0 ? skip : 1));
  if (elements == nullptr) return false;
  bool ok = r->ReadBytes(elements, skip);
  std::free(elements);
  if (!ok) return false;
  if (!ReadCounted(r, &tmp, &bytes)) return false;
  std::free(tmp);
  for (int i = 0; i < 6; ++i) {
    if (!r->ReadInt(&v)) return false;
  }
  return true;
}

void FreeNorm(nn_input_norm* norm) {
  if (norm == nullptr) return;
  std::free(norm->offset);
  std::free(norm->scale);
  std::free(norm);
}

void FreeArrays(nn_layer_arrays* a) {
  if (a == nullptr) return;
  std::free(a->types);
  std::free(a->dims);
  std::free(a->fsmn_params);
  std::free(a->shifts);
  std::free(a->biases);
  std::free(a->weights);
  std::free(a->fsmn_coefs);
  std::free(a->sub_vector);
  // The packed entries are released with their count, which lives in the structure freed on the
  // next line.
  nn_packed_layers_free(a->packed, a->packed_count);
  std::free(a);
}

// Once one step fails, ok stays false and the remaining reads are skipped. The model receives the
// two structures only at the end, so a failed read leaves its pointers null and nn_model_free does
// not release them a second time.
bool ReadNetwork(ModelReader* r, nn_model* model) {
  auto* norm = static_cast<nn_input_norm*>(std::calloc(1, sizeof(nn_input_norm)));
  auto* arrays = static_cast<nn_layer_arrays*>(std::calloc(1, sizeof(nn_layer_arrays)));
  bool ok = norm != nullptr && arrays != nullptr;
  int32_t layer_count = 0;
  int64_t norm_bytes = 0;
  void* p = nullptr;
  ok = ok && r->ReadInt(&norm->input_dim) && r->ReadInt(&layer_count);
  ok = ok && ReadCounted(r, &p, &norm_bytes);
  // Stored before the length test below, so that a vector of the wrong length is still freed on
  // the failure path.
  if (ok) norm->offset = static_cast<int32_t*>(p);
  // A norm vector is read element by element up to input_dim.
  ok = ok && (p == nullptr || norm_bytes == static_cast<int64_t>(norm->input_dim) * 4);
  ok = ok && r->ReadInt(&norm->offset_exponent);
  ok = ok && ReadCounted(r, &p, &norm_bytes);
  if (ok) norm->scale = static_cast<int32_t*>(p);
  ok = ok && (p == nullptr || norm_bytes == static_cast<int64_t>(norm->input_dim) * 4);
  ok = ok && r->ReadInt(&norm->scale_shift);
  ok = ok && ReadIntVector(r, &arrays->types, &arrays->bytes[kNnTypes]);
  ok = ok && ReadIntVector(r, &arrays->dims, &arrays->bytes[kNnDims]);
  ok = ok && ReadIntVector(r, &arrays->fsmn_params, &arrays->bytes[kNnFsmnParams]);
  // An all-float file goes straight from the FSMN parameters to the biases; trying to read shifts
  // would swallow the bias array. The shift length then stays 0 from calloc.
  if (ok && model->number_format != kNnAllFloatFormat) {
    ok = ReadCounted(r, &p, &arrays->bytes[kNnShifts]);
    if (ok) arrays->shifts = static_cast<int8_t*>(p);
  }
  ok = ok && ReadCounted(r, &p, &arrays->bytes[kNnBiases]);
  if (ok) arrays->biases = static_cast<uint8_t*>(p);
  ok = ok && ReadCounted(r, &p, &arrays->bytes[kNnWeights]);
  if (ok) arrays->weights = static_cast<uint8_t*>(p);
  ok = ok && ReadCounted(r, &p, &arrays->bytes[kNnFsmnCoefs]);
  if (ok) arrays->fsmn_coefs = static_cast<int16_t*>(p);
  ok = ok && ReadCounted(r, &p, &arrays->bytes[kNnSubVector]);
  if (ok) arrays->sub_vector = static_cast<int16_t*>(p);
  if (!ok) {
    FreeNorm(norm);
    FreeArrays(arrays);
    return false;
  }
  model->input_norm = norm;
  model->layer_count = layer_count;
  model->arrays = arrays;
  return true;
}

nn_model* Load(FILE* file) {
  ModelReader r(file);
  // Zeroed memory lets nn_model_free take the model at whatever point loading stops.
  auto* model = static_cast<nn_model*>(std::calloc(1, sizeof(nn_model)));
  if (model == nullptr) return nullptr;
  int32_t length = 0;
  int32_t aux = 0;
  int32_t net = 0;
  bool ok = r.ReadInt(&length) && length >= 0 && length <= kNnMaxNameLength;
  if (ok) {
    // The extra zeroed byte terminates the name, which is stored in the file without relying on a
    // terminator.
    model->name = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
    ok = model->name != nullptr && r.ReadBytes(model->name, length);
  }
  ok = ok && r.ReadInt(&model->number_format) && r.ReadInt(&aux) && r.ReadInt(&net);
  // The auxiliary section lies before the network, so it has to be consumed for the network reads
  // to start at the right byte.
  if (ok && aux != 0) ok = SkipAuxiliary(&r);
  if (ok && net != 0) ok = ReadNetwork(&r, model);
  // Packing comes last because it works from the finished arrays; a model without a network
  // section skips it and still loads.
  if (ok && model->arrays != nullptr) ok = nn_model_pack_float_layers(model);
  if (!ok) {
    nn_model_free(model);
    return nullptr;
  }
  return model;
}

}  // namespace

nn_model* nn_model_load(const char* path) {
  if (path == nullptr) return nullptr;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  nn_model* model = Load(file);
  std::fclose(file);
  return model;
}

int nn_model_free(nn_model* model) {
  if (model == nullptr) return kNnNullArgument;
  std::free(model->name);
  FreeNorm(model->input_norm);
  FreeArrays(model->arrays);
  std::free(model);
  return 0;
}

int32_t nn_model_input_dim(const nn_model* model) {
  if (model == nullptr || model->arrays == nullptr || model->arrays->dims == nullptr) return 0;
  // A non-null dims has at least one entry, because ReadIntVector leaves the pointer null for
  // counts below 1.
  return model->arrays->dims[0];
}

int32_t nn_model_output_dim(const nn_model* model) {
  if (model == nullptr || model->arrays == nullptr || model->arrays->dims == nullptr) return 0;
  int64_t entries = model->arrays->bytes[kNnDims] / 4;
  // A network of 3 layers needs 4 entries, as dims[3] is its output width; a count that would
  // index past the array gives 0.
  if (model->layer_count < 0 || model->layer_count >= entries) return 0;
  return model->arrays->dims[model->layer_count];
}

}  // namespace aec
}  // namespace redezur
