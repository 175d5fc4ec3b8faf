// The filter bank's and the pitch tracker's option structs register the
// options their listings name: names, defaults, help texts and order.

#include <gtest/gtest.h>

#include "common/engine_core/fe/filterbank_options.h"
#include "common/engine_core/fe/pitch_options.h"
#include "testing/engine_core/option_listing.h"

namespace deradudo {
namespace {

using testing::OptionListing;

TEST(FeOptionsTest, EachStructRegistersItsListing) {
  FilterbankOptions filterbank;
  PitchTrackOptions track;
  PitchProcessOptions process;
  // Under the names the pipeline builder gives the components.
  testing::ExpectOptionListings({
      {"fe/filterbank_options.txt",
       [&](OptionListing* o) { filterbank.Register("Waveform2Filterbank", o); }},
      {"fe/pitch_track_options.txt",
       [&](OptionListing* o) { track.Register("Waveform2Pitch", o); }},
      {"fe/pitch_process_options.txt",
       [&](OptionListing* o) { process.Register("Waveform2Pitch", o); }},
  });
}

}  // namespace
}  // namespace deradudo
