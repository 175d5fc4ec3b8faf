/*
 * Drives the keyword recognizer through its life: initialisation from files or a pack, with the
 * code and log message of each failure, the choice of decoder, grammars loaded and unloaded by
 * tag, options per tag, and batching. An utterance needs a fixed order: initialise, compile a
 * grammar, load it, begin, push, advance, end. Decoders exist only after a grammar is loaded, and
 * the decoder sets point at graphs that the caller owns. Faults are set up by altering a copy of
 * the oracle set, its config or a pack.
 */
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/decoder/ctc_win_decoder.h"
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"
#include "common/engine_core/kwsr/recognizer/recognizer_codes.h"
#include "oracle_support.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;
using redezur::testing::TempDir;
using redezur::testing::WriteFile;
using testing::OracleDir;

// Extra lines go last because the tests count on a later line winning over the set's own line for
// the same option. The set's config has to end in a newline, or the first extra line would run
// into its last.
std::string FeatConfig(const std::string& extra = "") {
  return testing::ReadText(OracleDir("feat/kwsr.cfg")) + extra;
}

std::string Keywords() { return testing::ReadText(OracleDir("feat/keywords.json")); }

// A recognizer over the one-hot set with extra option lines.
std::unique_ptr<KwsrRecognizer> FeatRecognizer(const TempDir& dir, const std::string& extra,
                                               int* result = nullptr) {
  // Only the config is in the temporary folder; the models are still found through the oracle
  // folder given to InitFromFile.
  WriteFile(dir.File("kwsr.cfg"), FeatConfig(extra));
  auto rec = std::make_unique<KwsrRecognizer>(true);
  const int r = rec->InitFromFile(dir.File("kwsr.cfg"), OracleDir("feat"), false);
  // A failed init still returns the recognizer, so a test that depends on success has to pass
  // result and check it.
  if (result != nullptr) *result = r;
  return rec;
}

TEST(KwsrRecognizerTest, InitialisationErrorsFromFiles) {
  struct Case {
    const char* name;
    // True for ready-made features, false for the audio pipeline; with no config the two fail at
    // different stages.
    bool pass_through;
    const char* config;  // null: a config file that does not exist
    const char* change;  // a file of the set's copy replaced by junk, or null
    int result;
    // Checked as well as the code, because several causes share one: a bad config, a missing
    // confidence list and a broken confidence network all give kKwsrRecReadFailed.
    const char* message;
  } cases[] = {
      {"MissingConfigPassThrough", true, nullptr, nullptr, 14, "must set the dim for the"},
      // The pipeline takes its default chain; the model files are then missing.
      {"MissingConfigPipeline", false, nullptr, nullptr, kKwsrRecNoAcousticModel, "init am failed"},
      {"UnparsableConfig", true, "not an option\n", nullptr, kKwsrRecReadFailed,
       "read config file failed"},
      {"NoAcousticModel", true, "--KwsrRecognizer::am_file=missing\n", nullptr,
       kKwsrRecNoAcousticModel, "MakeFromBinaryFile init failed with: "},
      {"NoNetworkFile", true, "--KwsrRecognizer::am_nn_file=missing\n", nullptr, kKwsrRecNoNetwork,
       "init am failed, return 14"},
      {"MalformedNetwork", true, "", "oracle.net", kKwsrRecNoNetwork, "init am failed, return 14"},
      {"MalformedModel", true, "", "oracle.mdl", kKwsrRecNoAcousticModel, "init am failed"},
      {"NoConfidenceList", true,
       "--KwsrRecognizer::use_cc=true\n--KwsrRecognizer::cc_model=scp:missing.scp\n", nullptr,
       kKwsrRecReadFailed, "cc read from scp failed"},
      {"MalformedConfidenceNetwork", true, "--KwsrRecognizer::use_cc=true\n", "cc/wi.net",
       kKwsrRecReadFailed, "init cc failed, return 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Works on a copy, since a case may overwrite one of the set's files.
    const std::string set = testing::CopyOracleSet("feat", dir.File("set"));
    if (c.change != nullptr) WriteFile(set + "/" + c.change, "junk that is no model\n");
    // A missing config is no error by itself. The defaults stay in force and a later stage fails:
    // the feature dimension when features are passed through, the acoustic model otherwise.
    std::string config = dir.File("missing.cfg");
    if (c.config != nullptr) {
      config = dir.File("kwsr.cfg");
      // Text beginning with n ("not an option") is the whole file; the rest is added to the set's
      // config. An empty string has the terminating zero as its first character and so gives the
      // plain config. A new case beginning with n would lose the set's options.
      WriteFile(config, c.config[0] == 'n' ? c.config : FeatConfig(c.config));
    }
    LogCapture log;
    KwsrRecognizer rec(c.pass_through);
    EXPECT_EQ(c.result, rec.InitFromFile(config, set, false));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

// The set's network with a component put in before its affine layer: a
// rectifier whose header gives widths that no weights back, or a width that
// does not follow from the transform before it. Both are refused at load
// with the scorer's code instead of being allocated or scored as zeros.
TEST(KwsrRecognizerTest, NetworksThatDoNotFitTogetherAreRefused) {
  // Builds the component as the network file holds it: the token, then the same width twice, each
  // as a byte 4 followed by the four bytes of the int32_t.
  auto rectifier = [](int32_t dim) {
    std::string bytes = "<RectifiedLinear> ";
    for (int i = 0; i < 2; ++i) {
      bytes += '\x04';
      bytes.append(reinterpret_cast<const char*>(&dim), sizeof dim);
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::string inserted;
    const char* message;
  } cases[] = {
      {"WidthWithoutWeights", rectifier(400000000), "wide but the model holds"},
      {"WidthNotFollowingTheTransform", rectifier(5), "takes 5 inputs but layer 0 gives 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string set = testing::CopyOracleSet("feat", dir.File("set"));
    std::string net = testing::ReadText(set + "/oracle.net");
    const size_t at = net.find("<AffineTransform>");
    // Guards the insertion: string::insert throws when given npos as its position.
    ASSERT_NE(at, std::string::npos);
    net.insert(at, c.inserted);
    WriteFile(set + "/oracle.net", net);
    WriteFile(dir.File("kwsr.cfg"), FeatConfig());
    LogCapture log;
    KwsrRecognizer rec(true);
    EXPECT_EQ(kKwsrRecNoNetwork, rec.InitFromFile(dir.File("kwsr.cfg"), set, false));
    // The first message names the cause; the second shows that the failure passed up through the
    // initialisation with code 14.
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_TRUE(log.Contains("init am failed, return 14")) << log.Text();
  }
}

TEST(KwsrRecognizerTest, InitialisationErrorsFromPacks) {
  struct Case {
    const char* name;
    // JUNK and NAMELESS are placeholders for files that do not exist until the case has its
    // temporary folder.
    std::vector<std::string> args;  // make_oracle.py pack options; empty name: junk file
    const char* message;
  } cases[] = {
      {"NoConfig", {"--without", "kwsr.cfg"}, "get config stream from pack file failed"},
      {"NoTree", {"--without", "oracle.tree"}, "get tree stream from pack file failed"},
      {"NoNet", {"--without", "oracle.net"}, "get net stream from pack file failed"},
      {"NoPrior", {"--without", "oracle.pri"}, "get prior stream from pack file failed"},
      {"NoFillers", {"--without", "fillers.json"}, "get filler stream from pack file failed"},
      {"NoLexicon", {"--without", "lexicon.txt"}, "get lex stream from pack file failed"},
      {"NoPhones", {"--without", "phones.txt"}, "get phone stream from pack file failed"},
      {"MalformedNet", {"--replace", "oracle.net", "JUNK"}, "load kws packed model form"},
      {"NamelessOptionLine", {"--replace", "kwsr.cfg", "NAMELESS"}, "read config file failed"},
      {"NotAPack", {}, "get config stream from pack file failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pack = dir.File("oracle.pack");
    // The cases are const, so the placeholders are replaced in a copy.
    std::vector<std::string> args = c.args;
    WriteFile(dir.File("junk"), "junk that is no model\n");
    WriteFile(dir.File("nameless"), "--KwsrRecognizer::kws_mode=true\n--\n");
    for (std::string& a : args) {
      if (a == "JUNK") a = dir.File("junk");
      if (a == "NAMELESS") a = dir.File("nameless");
    }
    if (args.empty()) {
      // With no options no pack is built; a file of 2000 equal characters takes its place.
      WriteFile(pack, std::string(2000, 'x'));
    } else {
      ASSERT_TRUE(testing::MakeOraclePack(OracleDir("feat"), pack, args));
    }
    LogCapture log;
    KwsrRecognizer rec(true);
    // From a pack every case gives the same code, even a missing network, which has a code of its
    // own when files are read. The message is what tells the cases apart.
    EXPECT_EQ(kKwsrRecReadFailed, rec.InitFromPack(pack, false));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  KwsrRecognizer missing(true);
  EXPECT_EQ(kKwsrRecReadFailed, missing.InitFromPack("/nonexistent/oracle.pack", false));
}

// Without its lexicon or phone table the recognizer would start and never
// spot a keyword: it fails with the file named, from a folder and from a
// pack.
TEST(KwsrRecognizerTest, LexiconAndPhoneTableMustLoad) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;  // null: the file removed
    const char* message;  // "$" stands for the file's path or entry
  } cases[] = {
      {"NoLexicon", "lexicon.txt", nullptr, "kws: lexicon $ cannot be read"},
      {"LexiconOfComments", "lexicon.txt", "## none\n", "kws: lexicon $ holds no pronunciation"},
      {"NoPhoneTable", "phones.txt", nullptr, "kws: phone table $ cannot be read"},
      {"EmptyPhoneTable", "phones.txt", "", "kws: phone table $ holds no phonetic symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the name where the message has "$": the full path for a folder, the entry name for a
    // pack. Each message must contain "$", because replace throws when find returns npos.
    auto expand = [&c](const std::string& name) {
      std::string text = c.message;
      return text.replace(text.find('$'), 1, name);
    };
    TempDir dir;
    const std::string set = testing::CopyOracleSet("feat", dir.File("set"));
    const std::string path = set + "/" + c.file;
    if (c.content == nullptr) {
      ASSERT_EQ(0, unlink(path.c_str()));
    } else {
      WriteFile(path, c.content);
    }
    WriteFile(dir.File("kwsr.cfg"), FeatConfig());
    {
      // The inner scope ends this capture before the pack's own begins, so a message from the
      // folder run cannot satisfy the check on the pack.
      LogCapture log;
      KwsrRecognizer rec(true);
      EXPECT_EQ(kKwsrRecReadFailed, rec.InitFromFile(dir.File("kwsr.cfg"), set, false));
      EXPECT_TRUE(log.Contains(expand(path))) << log.Text();
      EXPECT_TRUE(log.Contains("init graph builder failed, return 8")) << log.Text();
    }
    if (c.content == nullptr) continue;  // a pack without the entry is refused before
    const std::string pack = dir.File("oracle.pack");
    // Packs the untouched oracle set with just this entry replaced by the altered file.
    ASSERT_TRUE(testing::MakeOraclePack(OracleDir("feat"), pack, {"--replace", c.file, path}));
    LogCapture log;
    KwsrRecognizer rec(true);
    EXPECT_EQ(kKwsrRecReadFailed, rec.InitFromPack(pack, false));
    EXPECT_TRUE(log.Contains(expand(c.file))) << log.Text();
  }
}

// The type is matched without regard to case in "WFST", and each CTC decoder answers to two
// spellings. ctc_win_decoder=true overrides decoder_type, as the last case shows: ctc-prefix is
// asked for and the window decoder is made.
TEST(KwsrRecognizerTest, DecoderFollowsTheDecoderType) {
  enum Kind { kWfst, kWin, kPrefix };
  struct Case {
    const char* options;
    Kind kind;
  } cases[] = {
      {"", kWfst},
      {"--KwsrRecognizer::decoder_type=WFST\n", kWfst},
      {"--KwsrRecognizer::decoder_type=ctc-win\n", kWin},
      {"--KwsrRecognizer::decoder_type=ctc-window\n", kWin},
      {"--KwsrRecognizer::decoder_type=ctc-pre\n", kPrefix},
      {"--KwsrRecognizer::decoder_type=ctc-prefix\n", kPrefix},
      {"--KwsrRecognizer::decoder_type=ctc-prefix\n--KwsrRecognizer::ctc_win_decoder=true\n", kWin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    int r = -1;
    auto rec = FeatRecognizer(dir, c.options, &r);
    ASSERT_EQ(0, r);
    // Loading the grammar is what creates the decoder set, so it has to come before the set is
    // looked at.
    auto graph = testing::LoadKeywords(rec.get(), Keywords());
    ASSERT_EQ(1u, rec->decoder_sets().size());
    Decoder* d = rec->decoder_sets()[0]->decoder.get();
    // Each cast is compared with the expected kind, so the decoder must be of that type and of
    // neither other one.
    EXPECT_EQ(c.kind == kWfst, dynamic_cast<WfstDecoder*>(d) != nullptr);
    EXPECT_EQ(c.kind == kWin, dynamic_cast<CtcWinDecoder*>(d) != nullptr);
    EXPECT_EQ(c.kind == kPrefix, dynamic_cast<CtcPrefixDecoder*>(d) != nullptr);
    EXPECT_NEAR(0.03f, d->GetFrameShift(), 1e-7);  // the front end's shift, in seconds
  }
}

// A window exists with the audio front end, or with passed-through features when state_two is set.
// Otherwise feature_window() is null, so callers have to test it.
TEST(KwsrRecognizerTest, FeatureWindowFollowsFrontEndAndStage) {
  TempDir dir;
  KwsrRecognizer pipeline(false);
  ASSERT_EQ(0, pipeline.InitFromFile(OracleDir("audio/kwsr.cfg"), OracleDir("audio"), false));
  ASSERT_NE(nullptr, pipeline.feature_window());
  EXPECT_EQ(300, pipeline.feature_window()->capacity());  // 3 s of 10-ms frames
  auto second = FeatRecognizer(dir, "--KwsrRecognizer::state_two=true\n");
  ASSERT_NE(nullptr, second->feature_window());
  // The same three seconds as above: 100 * 0.03 s.
  EXPECT_EQ(100, second->feature_window()->capacity());  // of 30-ms frames
  auto plain = FeatRecognizer(dir, "");
  EXPECT_EQ(nullptr, plain->feature_window());
}

TEST(KwsrRecognizerTest, GrammarsBySetsAndTags) {
  TempDir dir;
  auto rec = FeatRecognizer(dir, "");
  std::istringstream list(Keywords());
  // The caller owns the compiled graph. LoadGrammar takes the bare pointer and the set keeps it,
  // so the graph must outlive any decoding with that set.
  std::unique_ptr<KwsrGraph> a(rec->CompileGrammar(list));
  ASSERT_NE(nullptr, a);
  std::istringstream only_cab(R"({"word_list": [{"name": "cab", "threshold1": -0.02}]})");
  std::unique_ptr<KwsrGraph> b(rec->CompileGrammar(only_cab));
  ASSERT_NE(nullptr, b);

  // A null graph is not an error, but it adds no set, which is why BeginUtterance then finds no
  // decoder.
  EXPECT_EQ(0, rec->LoadGrammar(nullptr, "main", nullptr, nullptr));
  EXPECT_TRUE(rec->decoder_sets().empty());
  EXPECT_EQ(kKwsrRecNoDecoder, rec->BeginUtterance());  // no set yet

  LogCapture log;
  EXPECT_EQ(0, rec->LoadGrammar(a.get(), "main", nullptr, nullptr));
  EXPECT_EQ(0, rec->LoadGrammar(b.get(), "other", nullptr, nullptr));
  // Loading a known tag again replaces the graph in place: still two sets, with "main" first and
  // now holding b.
  EXPECT_EQ(0, rec->LoadGrammar(b.get(), "main", nullptr, nullptr));
  ASSERT_EQ(2u, rec->decoder_sets().size());
  EXPECT_TRUE(log.Contains("kws: find one decoder match main, unload and reload"));
  EXPECT_EQ("main", rec->decoder_sets()[0]->tag);
  EXPECT_EQ(b.get(), rec->decoder_sets()[0]->graph);

  // Sets made without a tag are never found again.
  EXPECT_EQ(0, rec->LoadGrammar(a.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(0, rec->LoadGrammar(a.get(), nullptr, nullptr, nullptr));
  ASSERT_EQ(4u, rec->decoder_sets().size());
  EXPECT_EQ("null", rec->decoder_sets()[2]->tag);
  EXPECT_EQ("null", rec->decoder_sets()[3]->tag);

  // Unloading a tag that no set has returns 0 as well.
  EXPECT_EQ(0, rec->UnLoadGrammar("unknown"));
  EXPECT_EQ(0, rec->UnLoadGrammar("main"));
  // Unloading drops the decoder but keeps the set, so the positions of the other sets, used as
  // indices below, do not shift.
  EXPECT_EQ(nullptr, rec->decoder_sets()[0]->decoder);
  EXPECT_EQ(4u, rec->decoder_sets().size());

  // Only sets with a decoder and switched on decode: "other" spots "cab",
  // the "null" sets spot both, switched off they spot nothing.
  const std::vector<float> feats =
      testing::OracleFeatures(testing::OracleScript("sil:5 ba sil:5 cab sil:5"));
  // With both "null" sets off and "main" without a decoder, "other" is the only set left to
  // decode.
  rec->decoder_sets()[2]->active = false;
  rec->decoder_sets()[3]->active = false;
  // A frame is 48 bytes, 12 floats, so each push carries ten frames.
  auto spotted = testing::RunUtterance(rec.get(), feats.data(), feats.size() * 4, 3, 48 * 10);
  ASSERT_FALSE(spotted.empty());
  for (const auto& s : spotted) {
    EXPECT_EQ("cab", s.keyword);
    EXPECT_EQ("other", s.tag);
  }
  // This set was loaded with graph a, which holds both words, so "ba" must come back under the tag
  // "null".
  rec->decoder_sets()[3]->active = true;
  bool ba = false;
  for (const auto& s : testing::RunUtterance(rec.get(), feats.data(), feats.size() * 4, 3, 480)) {
    ba = ba || (s.keyword == "ba" && s.tag == "null");
  }
  EXPECT_TRUE(ba);

  // A null tag unloads every set, not just those named "null".
  EXPECT_EQ(0, rec->UnLoadGrammar(nullptr));
  for (const auto& set : rec->decoder_sets()) EXPECT_EQ(nullptr, set->decoder);
  // The four sets are still there, but none has a decoder, so ending the utterance reports that.
  EXPECT_EQ(kKwsrRecNoDecoder, rec->EndUtterance());
  EXPECT_TRUE(log.Contains("kws: dcd_cnt not match decoder set: 4 vs 4"));
}

TEST(KwsrRecognizerTest, SelfDefinedOptionsPerTag) {
  TempDir dir;
  auto rec = FeatRecognizer(dir, "");
  WriteFile(dir.File("own.cfg"), "--KwsrRecognizer::decoder_type=ctc-win\n");
  WriteFile(dir.File("bad.cfg"), "not an option\n");
  std::istringstream list(Keywords());
  std::unique_ptr<KwsrGraph> graph(rec->CompileGrammar(list));
  const std::string own = dir.File("own.cfg");
  const std::string bad = dir.File("bad.cfg");
  EXPECT_EQ(0, rec->LoadGrammar(graph.get(), "own", own.c_str(), dir.path().c_str()));
  // The recognizer's own config gives a WFST decoder, so a CTC window decoder proves that the
  // tag's file was used.
  EXPECT_NE(nullptr, dynamic_cast<CtcWinDecoder*>(rec->decoder_sets()[0]->decoder.get()));
  EXPECT_EQ(own, rec->decoder_sets()[0]->options->selfdefine_config);
  // A second file for the tag is read (and may fail), but the first stays.
  EXPECT_EQ(kKwsrRecReadFailed,
            rec->LoadGrammar(graph.get(), "own", bad.c_str(), dir.path().c_str()));
  WriteFile(dir.File("wfst.cfg"), "--KwsrRecognizer::decoder_type=wfst\n");
  const std::string wfst = dir.File("wfst.cfg");
  // The file is valid and the call returns 0, yet the decoder stays the CTC window one: 0 does not
  // mean that the new options took effect.
  EXPECT_EQ(0, rec->LoadGrammar(graph.get(), "own", wfst.c_str(), dir.path().c_str()));
  EXPECT_NE(nullptr, dynamic_cast<CtcWinDecoder*>(rec->decoder_sets()[0]->decoder.get()));
}

TEST(KwsrRecognizerTest, BatchesAndTheLastPass) {
  TempDir dir;
  auto rec = FeatRecognizer(dir, "");
  auto graph = testing::LoadKeywords(rec.get(), Keywords());
  EXPECT_EQ(8, rec->input_batch_size());  // an affine network adds no history
  // Five frames, fewer than the batch of eight, so Advance has nothing it may feed yet.
  const std::vector<float> feats = testing::OracleFeatures(testing::OracleScript("sil:5"));
  rec->BeginUtterance();
  rec->PushAudio(feats.data(), static_cast<int32_t>(feats.size() * 4), 3);
  rec->Advance();
  EXPECT_EQ(0, rec->frames_fed());  // fewer than a batch waits
  // The index of the last decoded frame rather than a count: -1 before the first, and 4 once five
  // frames are decoded.
  EXPECT_EQ(-1, rec->NumFramesDecoded());
  // Ending the utterance feeds the part batch left over. frames_fed then shows the 5 real frames,
  // not a full batch of 8.
  EXPECT_EQ(0, rec->EndUtterance());
  EXPECT_EQ(5, rec->frames_fed());
  EXPECT_EQ(4, rec->NumFramesDecoded());

  // Batches below one frame are taken as one.
  LogCapture log;
  // The warning is logged during initialisation, so the capture above has to exist first.
  auto one = FeatRecognizer(dir, "--KwsrRecognizer::output_batch_size=0\n");
  EXPECT_TRUE(log.Contains("below 1, using 1"));
  auto g1 = testing::LoadKeywords(one.get(), Keywords());
  const std::vector<float> ba = testing::OracleFeatures(testing::OracleScript("sil:5 ba sil:5"));
  // One frame a push with a batch of one must still spot the keyword.
  EXPECT_FALSE(testing::RunUtterance(one.get(), ba.data(), ba.size() * 4, 3, 48).empty());
}

// Decoding still runs with the mode off, as the frame count shows, but it makes no detections.
// BatchesAndTheLastPass spots "ba" in the same script, so the empty result here comes from the
// mode and not from the input.
TEST(KwsrRecognizerTest, WithoutKwsModeNothingIsScored) {
  TempDir dir;
  auto rec = FeatRecognizer(dir, "--KwsrRecognizer::kws_mode=false\n");
  auto graph = testing::LoadKeywords(rec.get(), Keywords());
  const std::vector<float> feats = testing::OracleFeatures(testing::OracleScript("sil:5 ba sil:5"));
  EXPECT_TRUE(testing::RunUtterance(rec.get(), feats.data(), feats.size() * 4, 3, 480).empty());
  EXPECT_TRUE(rec->decoder_sets()[0]->detections.empty());
  EXPECT_GT(rec->NumFramesDecoded(), 0);
}

}  // namespace
}  // namespace deradudo
