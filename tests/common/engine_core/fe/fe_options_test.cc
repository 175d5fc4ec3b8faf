// The filter bank's and the pitch tracker's option structs register the
// options their listings name: names, defaults, help texts and order.

#include <gtest/gtest.h>

#include <functional>

#include "common/engine_core/fe/filterbank_options.h"
#include "common/engine_core/fe/pitch_options.h"
#include "testing/engine_core/option_listing.h"

namespace deradudo {
namespace {

using testing::ExpectOptionListing;
using testing::OptionListing;

TEST(FeOptionsTest, EachStructRegistersItsListing) {
  FilterbankOptions filterbank;
  PitchTrackOptions track;
  PitchProcessOptions process;
  // Under the names the pipeline builder gives the components.
  struct Case {
    const char* listing;
    std::function<void(OptionsItf*)> do_register;
  };
  const Case cases[] = {
      {"fe/filterbank_options.txt",
       [&](OptionsItf* o) { filterbank.Register("Waveform2Filterbank", o); }},
      {"fe/pitch_track_options.txt", [&](OptionsItf* o) { track.Register("Waveform2Pitch", o); }},
      {"fe/pitch_process_options.txt",
       [&](OptionsItf* o) { process.Register("Waveform2Pitch", o); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    OptionListing listing;
    c.do_register(&listing);
    ExpectOptionListing(listing.lines(), c.listing);
  }
}

}  // namespace
}  // namespace deradudo
