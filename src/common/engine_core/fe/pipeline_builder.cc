/*
 * Turns an output type string into a connected chain of feature components. The text before the
 * first '+' selects the source and its optional pitch and delta branches; the rest can add context
 * expansion and decimation. New components go to the end of the output list, which owns them, and
 * a later stage usually takes the current last entry as its input, so the order of the blocks is
 * the processing order.
 */
#include "common/engine_core/fe/pipeline_builder.h"

#include <cstdlib>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/fe/concatenator.h"
#include "common/engine_core/fe/context_expansion.h"
#include "common/engine_core/fe/decimate.h"
#include "common/engine_core/fe/delta.h"
#include "common/engine_core/fe/feature_buffer.h"
#include "common/engine_core/fe/filterbank2mfcc.h"
#include "common/engine_core/fe/waveform2filterbank.h"
#include "common/engine_core/fe/waveform2pitch.h"

namespace deradudo {

int32_t NumberAfterMarker(const std::string& text, const std::string& marker) {
  const size_t pos = text.find(marker);
  // A missing marker gives the same 0 as a marker without digits, so callers cannot tell the two
  // apart.
  if (pos == std::string::npos) return 0;
  const long v = std::strtol(text.c_str() + pos + marker.size(), nullptr, 10);
  return static_cast<int32_t>(v);
}

namespace {

bool Has(const std::string& text, const char* marker) {
  return text.find(marker) != std::string::npos;
}

template <class T>
T* Append(PipelineComponents* out, std::unique_ptr<T> c) {
  // The raw pointer is taken before the move empties c. It stays valid as the list grows, since
  // only the owning pointers are relocated.
  T* raw = c.get();
  out->list.push_back(std::move(c));
  return raw;
}

}  // namespace

void BuildPipeline(const std::string& output_type, const PipelineGeometry& geometry,
                   OptionsItf* opts, PipelineComponents* out) {
  const size_t plus = output_type.find('+');
  const std::string base = output_type.substr(0, plus);
  // The suffix keeps its leading '+', which the later marker tests rely on: "FE_MFCC_0_D_A+N+P"
  // splits into "FE_MFCC_0_D_A" and "+N+P".
  const std::string suffix = plus == std::string::npos ? std::string() : output_type.substr(plus);

  if (Has(base, "FE_RAW")) {
    const int32_t dim = NumberAfterMarker(base, "FE_RAW");
    if (dim == 0) DERADUDO_LOG("Error") << "raw feature dimension not set, use FE_RAWxx";
    FeatureBuffer* raw = Append(out, std::make_unique<FeatureBuffer>("FE_RAW", dim));
    Connect(raw, nullptr);
  } else if (Has(base, "FE_LOGFB") || Has(base, "FE_MFCC")) {
    auto fbank_owner = std::make_unique<Waveform2Filterbank>(opts, "Waveform2Filterbank");
    fbank_owner->SetInputDim(geometry.samples_per_window);
    fbank_owner->Options().sample_frequency = static_cast<float>(geometry.sample_rate);
    Waveform2Filterbank* fbank = Append(out, std::move(fbank_owner));
    out->waveform_indexes.push_back(static_cast<int32_t>(out->list.size() - 1));
    if (Has(base, "FE_MFCC")) {
      auto mfcc_owner = std::make_unique<Filterbank2Mfcc>(opts, "Filterbank2Mfcc");
      Filterbank2Mfcc* mfcc = Append(out, std::move(mfcc_owner));
      Connect(mfcc, fbank);
      // The digit must follow directly: "FE_MFCC0" switches energy off, while "FE_MFCC_0_D_A"
      // leaves it on. Both components get the same flag.
      const bool energy = !Has(base, "FE_MFCC0");
      fbank->SetEnergyFlag(energy);
      mfcc->SetEnergyFlag(energy);
    }
    if (Has(base, "_PITCH")) {
      // Must be read before the pitch component is appended, or back() would no longer be the MFCC
      // or filter bank output.
      FrontendComponentInterface* spectral = out->list.back().get();
      auto pitch_owner = std::make_unique<Waveform2Pitch>(opts, "Waveform2Pitch");
      // Pitch input is sized by the shift, while the filter bank takes a whole window.
      pitch_owner->SetInputDim(geometry.samples_per_shift);
      Waveform2Pitch* pitch = Append(out, std::move(pitch_owner));
      out->waveform_indexes.push_back(static_cast<int32_t>(out->list.size() - 1));
      Concatenator* concat = Append(out, std::make_unique<Concatenator>("Concatenator"));
      Connect(concat, spectral);
      Connect(concat, pitch);
    }
    if (Has(base, "_Delta")) {
      const int32_t n = NumberAfterMarker(base, "_Delta");
      FrontendComponentInterface* v = out->list.back().get();
      std::vector<FrontendComponentInterface*> deltas;
      std::string name;
      for (int32_t i = 1; i <= n; ++i) {
        name += "Delta";
        Delta* d = Append(out, std::make_unique<Delta>(opts, name, i));
        // Delta components all read v directly rather than chaining. "_Delta2" makes orders 1 and
        // 2, named "Delta" and "DeltaDelta", and the concatenator then joins three inputs.
        Connect(d, v);
        deltas.push_back(d);
      }
      Concatenator* concat = Append(out, std::make_unique<Concatenator>("Concatenator"));
      if (n >= 0) {
        Connect(concat, v);
        for (FrontendComponentInterface* d : deltas) Connect(concat, d);
      }
    }
  } else {
    DERADUDO_LOG("Error") << "Unknown output base type " << base;
    // Returning here keeps the suffix steps from calling back() on a list to which nothing was
    // added.
    return;
  }

  if (Has(suffix, "+P")) {
    FrontendComponentInterface* last = out->list.back().get();
    ContextExpansion* ce =
        Append(out, std::make_unique<ContextExpansion>(opts, "ContextExpansion"));
    Connect(ce, last);
  }
  // Decimation follows expansion whatever the order in the suffix, so "+Dec3+P" still expands
  // context before frames are decimated.
  if (Has(suffix, "+Dec")) {
    const int32_t k = NumberAfterMarker(suffix, "+Dec");
    out->decimation_factor = k;
    FrontendComponentInterface* last = out->list.back().get();
    Decimate* dec = Append(out, std::make_unique<Decimate>(opts, "Decimate", k));
    Connect(dec, last);
  }
}

}  // namespace deradudo
