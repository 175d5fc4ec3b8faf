/*
 * Feeds option text to the stream and file readers and checks the options that come out: defaults,
 * file names joined to the resource folder, values handed on to the three decoders' own blocks,
 * counts cut with a warning, and values refused. Success is 0, a line or value that is refused
 * gives 14, and a stream that has already failed gives 8. The last test compares the order in
 * which the recognizer and its decoders register their options.
 */
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer_options.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "testing/base/log_capture.h"
#include "testing/engine_core/option_listing.h"

namespace deradudo {
namespace {

// For text that must read without error; the tests of failures call the reader themselves to see
// its code.
KwsrRecognizerOptions Read(const std::string& text, const std::string& dir = "res") {
  KwsrRecognizerOptions o;
  std::istringstream is(text);
  EXPECT_EQ(0, ReadKwsrOptionsStream(is, dir, &o));
  return o;
}

TEST(KwsrRecognizerOptionsTest, EmptyFileKeepsDefaultsAndJoinsFiles) {
  const KwsrRecognizerOptions o = Read("");
  EXPECT_EQ("wfst", o.decoder_type);
  EXPECT_FALSE(o.kws_mode);
  EXPECT_EQ(8, o.input_batch_size);
  EXPECT_EQ(8, o.output_batch_size);
  EXPECT_EQ("32bit", o.am_nn_quant);
  EXPECT_TRUE(o.am_use_logsoftmax);
  EXPECT_EQ(20, o.feat_left_margin);
  EXPECT_EQ(6000, o.reset_frames);
  EXPECT_FLOAT_EQ(0.1f, o.build_graph_acoustic_scale);
  // Empty file names are joined all the same; the threshold file is not.
  EXPECT_EQ("res/", o.lexicon_file);
  // An unset name is the folder and a slash after reading, so testing it for empty does not tell
  // whether it was set. cc_model below does stay empty.
  EXPECT_EQ("res/", o.am_file);
  EXPECT_EQ("", o.pdfid_threshold1_file);
  EXPECT_EQ("", o.cc_model);
}

TEST(KwsrRecognizerOptionsTest, OptionsReachTheirFieldsAndTheDecoders) {
  // The text mixes options of the recognizer with options under a decoder's own prefix; the latter
  // go straight into that decoder's block.
  const KwsrRecognizerOptions o = Read(
      "--KwsrRecognizer::kws_mode=true\n--KwsrRecognizer::debug_mode=true\n"
      "--KwsrRecognizer::am_score_file=score.txt\n--KwsrRecognizer::pdfid_threshold1_file=t1\n"
      "--KwsrRecognizer::am_file=./am/final\n--KwsrRecognizer::cc_model=scp:cc/list.scp\n"
      "--KwsrRecognizer::decoder_type=ctc-prefix\n--KwsrRecognizer::global_beam=12.5\n"
      "--CtcWinDecoder::ctc_frame_len=40\n--CtcPrefixDecoder::ctc_prefix_score_beam=3\n"
      "--KwsrRecognizer::mdl_version=v7\n--KwsrRecognizer::feat_left_margin=5\n");
  // The leading "./" is dropped before joining, so the result is not "res/./am/final".
  EXPECT_EQ("res/am/final", o.am_file);
  // The "scp:" mark is taken off before the folder is put in front.
  EXPECT_EQ("res/cc/list.scp", o.cc_model);
  EXPECT_EQ("res/t1", o.pdfid_threshold1_file);
  EXPECT_EQ("ctc-prefix", o.decoder_type);
  EXPECT_FLOAT_EQ(12.5f, o.wfst_opts.global_beam);
  EXPECT_EQ(40, o.ctc_win_opts.ctc_frame_len);
  EXPECT_EQ(3, o.ctc_prefix_opts.ctc_prefix_score_beam);
  EXPECT_EQ("v7", o.mdl_version);
  EXPECT_EQ(5, o.feat_left_margin);
  // All three blocks get the shared values, with the score and threshold files already joined,
  // although decoder_type picks just one decoder.
  for (auto [kws, debug, score, t1] :
       {std::make_tuple(o.wfst_opts.kws_mode, o.wfst_opts.debug_mode, o.wfst_opts.am_score_file,
                        o.wfst_opts.pdfid_threshold1_file),
        std::make_tuple(o.ctc_win_opts.kws_mode, o.ctc_win_opts.debug_mode,
                        o.ctc_win_opts.am_score_file, o.ctc_win_opts.pdfid_threshold1_file),
        std::make_tuple(o.ctc_prefix_opts.kws_mode, o.ctc_prefix_opts.debug_mode,
                        o.ctc_prefix_opts.am_score_file,
                        o.ctc_prefix_opts.pdfid_threshold1_file)}) {
    EXPECT_TRUE(kws);
    EXPECT_TRUE(debug);
    EXPECT_EQ("res/score.txt", score);
    EXPECT_EQ("res/t1", t1);
  }
}

// A cc_model without the "scp:" mark is emptied instead of joined. With an empty folder, as for a
// pack, the name stays bare and gets no leading slash, so it can serve as an entry name.
TEST(KwsrRecognizerOptionsTest, FixPathRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* dir;
    std::string cc_model;
    // The silence count may not exceed the number of frames examined for it. With 5 frames
    // examined and 10 asked for, it is cut to 5; at the tail, 2 and 4 give 2.
    int32_t head_sil;
    int32_t tail_sil;
    const char* warning;
  } cases[] = {
      {"ScpJoined", "--KwsrRecognizer::cc_model=scp:list.scp\n", "d", "d/list.scp", 0, 0, nullptr},
      {"NoScpEmptied", "--KwsrRecognizer::cc_model=list.scp\n", "d", "", 0, 0, nullptr},
      {"PackPrefix", "--KwsrRecognizer::cc_model=scp:list.scp\n", "", "list.scp", 0, 0, nullptr},
      {"HeadSilCut",
       "--KwsrRecognizer::wuw_head_frm_num_do_sil_det=5\n--KwsrRecognizer::wuw_head_sil_frm_num="
       "10\n",
       "d", "", 5, 0, "wuw_head_frm_num_do_sil_det < wuw_head_sil_frm_num, set to be same"},
      {"TailSilCut",
       "--KwsrRecognizer::fast_wuw_tail_frm_num_do_sil_det=2\n"
       "--KwsrRecognizer::fast_wuw_tail_sil_frm_num=4\n",
       "d", "", 0, 2,
       "fast_wuw_tail_frm_num_do_sil_det < fast_wuw_tail_sil_frm_num, set to be same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before Read, because the warning is logged while the options are read.
    redezur::testing::LogCapture log;
    const KwsrRecognizerOptions o = Read(c.text, c.dir);
    EXPECT_EQ(c.cc_model, o.cc_model);
    EXPECT_EQ(c.head_sil, o.wfst_opts.wuw_head_sil_frm_num);
    EXPECT_EQ(c.tail_sil, o.wfst_opts.fast_wuw_tail_sil_frm_num);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
    }
  }
}

TEST(KwsrRecognizerOptionsTest, ReadFailures) {
  KwsrRecognizerOptions o;
  // One bad line fails the whole read, even after a good one.
  std::istringstream bad("--KwsrRecognizer::kws_mode=true\nnot an option line\n");
  EXPECT_EQ(14, ReadKwsrOptionsStream(bad, "", &o));
  // Two dashes with no option name after them count as a bad line too.
  std::istringstream nameless("--KwsrRecognizer::kws_mode=true\n--\n");
  EXPECT_EQ(14, ReadKwsrOptionsStream(nameless, "", &o));
  std::istringstream broken;
  // Makes the stream unusable before the first read, which has its own code, apart from that of a
  // bad line.
  broken.setstate(std::ios::failbit);
  EXPECT_EQ(8, ReadKwsrOptionsStream(broken, "", &o));
  // A file that cannot be opened leaves the defaults in force.
  KwsrRecognizerOptions missing;
  // A missing file still returns 0 and its names are still joined, so a caller cannot learn from
  // the code that no config was read.
  EXPECT_EQ(0, ReadKwsrOptionsFile("/nonexistent/kwsr.cfg", "d", &missing));
  EXPECT_EQ("wfst", missing.decoder_type);
  EXPECT_EQ("d/", missing.am_file);
}

// Values the decoder cannot work with are refused where the file is read,
// naming the option, before any decoder is built from them.
TEST(KwsrRecognizerOptionsTest, DecoderValuesOutOfRangeAreRefused) {
  struct Case {
    const char* line;
    int32_t expected;
    // Part of the message is enough: for 1e30 it stops at the equals sign, which leaves open how
    // the number is printed.
    const char* logged;
  };
  // The cases sit on both sides of the limits: max_active is refused at 1 and taken at 2, and
  // hash_ratio is taken at 0 and refused at -1. The nan case matters because nan compares false
  // with any bound, so a plain range test can let it through.
  const Case cases[] = {
      {"--KwsrRecognizer::max_active=0", 14, "option KwsrRecognizer::max_active=0 refused"},
      {"--KwsrRecognizer::max_active=-7", 14, "option KwsrRecognizer::max_active=-7 refused"},
      {"--KwsrRecognizer::max_active=1", 14, "option KwsrRecognizer::max_active=1 refused"},
      {"--KwsrRecognizer::max_active=2", 0, nullptr},
      {"--KwsrRecognizer::hash_ratio=-1", 14, "option KwsrRecognizer::hash_ratio=-1"},
      {"--KwsrRecognizer::hash_ratio=nan", 14, "option KwsrRecognizer::hash_ratio=nan"},
      {"--KwsrRecognizer::hash_ratio=1e30", 14, "option KwsrRecognizer::hash_ratio="},
      {"--KwsrRecognizer::hash_ratio=0", 0, nullptr},
      {"--KwsrRecognizer::hash_table_size=2000000000", 14,
       "option KwsrRecognizer::hash_table_size=2000000000 refused"},
      {"--KwsrRecognizer::hash_table_size=-1", 14, "option KwsrRecognizer::hash_table_size=-1"},
      {"--KwsrRecognizer::token_pool_realloc=0", 14,
       "option KwsrRecognizer::token_pool_realloc=0 refused"},
      {"--KwsrRecognizer::token_pool_realloc=2000000000", 14,
       "option KwsrRecognizer::token_pool_realloc=2000000000"},
      {"--KwsrRecognizer::token_pool_realloc=4096", 0, nullptr},
  };
  for (const Case& c : cases) {
    KwsrRecognizerOptions o;
    std::istringstream is(std::string(c.line) + "\n");
    redezur::testing::LogCapture log;
    EXPECT_EQ(c.expected, ReadKwsrOptionsStream(is, "", &o)) << c.line;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.line << ": " << log.Text();
    }
  }
}

// The recognizer's own options as its listing names them, then the three
// decoders' blocks as each registers itself (their listings are the
// decoder tests').
TEST(KwsrRecognizerOptionsTest, RegistersItsListingThenTheDecoders) {
  KwsrRecognizerOptions o;
  testing::OptionListing all;
  o.Register(&all);
  // A second object registers the decoder blocks alone, in the order wfst, ctc_win, ctc_prefix.
  // The recognizer must keep that order, since the tails are compared line by line.
  KwsrRecognizerOptions fresh;
  testing::OptionListing decoders;
  fresh.wfst_opts.Register(&decoders);
  fresh.ctc_win_opts.Register(&decoders);
  fresh.ctc_prefix_opts.Register(&decoders);
  // Without more lines than the decoders have, own_end below would fall at or before the beginning
  // and leave no listing to compare.
  ASSERT_GT(all.lines().size(), decoders.lines().size());
  const auto own_end = all.lines().end() - static_cast<std::ptrdiff_t>(decoders.lines().size());
  testing::ExpectOptionListing(std::vector<std::string>(all.lines().begin(), own_end),
                               "kwsr/recognizer/kwsr_recognizer_options.txt");
  EXPECT_EQ(decoders.lines(), std::vector<std::string>(own_end, all.lines().end()));
}

}  // namespace
}  // namespace deradudo
