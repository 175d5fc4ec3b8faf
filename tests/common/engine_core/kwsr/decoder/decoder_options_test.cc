// The decoders' option structs register the options their listings name:
// names, defaults, help texts and order.

#include <gtest/gtest.h>

#include <functional>

#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder_options.h"
#include "testing/engine_core/option_listing.h"

namespace deradudo {
namespace {

using testing::ExpectOptionListing;
using testing::OptionListing;

TEST(DecoderOptionsTest, EachStructRegistersItsListing) {
  WfstDecoderOptions wfst;
  CtcWinDecoderOptions ctc_win;
  CtcPrefixDecoderOptions ctc_prefix;
  struct Case {
    const char* listing;
    std::function<void(ParseOptions*)> do_register;
  };
  const Case cases[] = {
      {"kwsr/decoder/wfst_decoder_options.txt", [&](ParseOptions* po) { wfst.Register(po); }},
      {"kwsr/decoder/ctc_win_decoder_options.txt", [&](ParseOptions* po) { ctc_win.Register(po); }},
      {"kwsr/decoder/ctc_prefix_decoder_options.txt",
       [&](ParseOptions* po) { ctc_prefix.Register(po); }},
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
