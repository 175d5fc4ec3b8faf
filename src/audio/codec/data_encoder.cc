/*
 * Maps encoder names to type numbers and makes the matching keyword-audio encoder. A name goes
 * through DataEncoderTypeFromString to a number, which Create turns into an object.
 */
#include "audio/codec/data_encoder.h"

#include <strings.h>

#include <new>

#include "audio/codec/kel_opus_data_encoder_impl.h"
#include "audio/codec/ogg_opus_data_encoder_impl.h"

namespace voredurera {

// Both encoder classes keep their own starting bitrate and complexity, so a change here does not
// reach them by itself.
const DataEncoderTypeInfo kDataEncoderTypes[5] = {
    {kDataEncoderOggOpus, "opus", 16000, 2, 100, 5, 25, 16000},
    {kDataEncoderOpu, "opu", 27800, 4, 100, 5, 25, 13900},
    {kDataEncoderPcm, "pcm", 16000, 1, 100, 5, 25, 16000},
    {kDataEncoderFeat, "feat", 16000, 1, 100, 5, 25, 16000},
    {kDataEncoderNone, "none", 16000, 1, 100, 5, 25, 16000},
};

int DataEncoderTypeFromString(const char* name) {
  if (name == nullptr) return -1;
  for (const auto& row : kDataEncoderTypes) {
    if (strcasecmp(row.name, name) == 0) return row.type;
  }
  return -1;
}

// "pcm", "feat" and "none" have numbers but no class, so they give null, as does a failed
// allocation.
DataEncoder* DataEncoder::Create(int type) {
  switch (type) {
    case kDataEncoderOggOpus: return new (std::nothrow) OggOpusDataEncoderImpl();
    case kDataEncoderOpu: return new (std::nothrow) KelOpusDataEncoderImpl();
    default: return nullptr;
  }
}

void DataEncoder::Destroy(DataEncoder** encoder) {
  if (encoder == nullptr || *encoder == nullptr) return;
  delete *encoder;
}

}  // namespace voredurera
