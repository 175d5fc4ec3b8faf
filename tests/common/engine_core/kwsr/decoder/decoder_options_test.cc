// The decoders' option structs register the options their listings name:
// names, defaults, help texts and order.

#include <gtest/gtest.h>

#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder_options.h"
#include "testing/engine_core/option_listing.h"

namespace deradudo {
namespace {

using testing::OptionListing;

TEST(DecoderOptionsTest, EachStructRegistersItsListing) {
  WfstDecoderOptions wfst;
  CtcWinDecoderOptions ctc_win;
  CtcPrefixDecoderOptions ctc_prefix;
  testing::ExpectOptionListings({
      {"kwsr/decoder/wfst_decoder_options.txt", [&](OptionListing* o) { wfst.Register(o); }},
      {"kwsr/decoder/ctc_win_decoder_options.txt", [&](OptionListing* o) { ctc_win.Register(o); }},
      {"kwsr/decoder/ctc_prefix_decoder_options.txt",
       [&](OptionListing* o) { ctc_prefix.Register(o); }},
  });
}

}  // namespace
}  // namespace deradudo
