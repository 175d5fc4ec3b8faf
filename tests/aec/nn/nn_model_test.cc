/*
 * Checks how network model files are loaded and validated. Tests build a file's bytes with
 * ModelBytes or from the Base section, write them to a temporary directory, load them back and
 * then ask nn_model_check for a verdict. Two stages can refuse a model: the load returns null, or
 * it succeeds and the check returns a code other than kNnModelUsable. Several tests accept either
 * outcome, while the table of inconsistent models pins down which stage refuses and with which
 * code.
 */
#include "aec/nn/nn_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "aec/nn/nn_codes.h"
#include "aec/nn/nn_model_bytes.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace aec {
namespace {

using testing::ModelBytes;
using testing::NetSection;

// Lets ModelPtr release models through nn_model_free. unique_ptr skips the deleter for a null
// pointer, so a refused load needs no special handling.
struct ModelDeleter {
  void operator()(nn_model* m) const { nn_model_free(m); }
};
using ModelPtr = std::unique_ptr<nn_model, ModelDeleter>;

class NnModelTest : public ::testing::Test {
 protected:
  ModelPtr Load(const std::string& bytes) {
    // The counter gives each load in a test its own file, m1.bin, m2.bin and so on, so no load
    // reads bytes left by an earlier one.
    std::string path = dir_.File("m" + std::to_string(++count_) + ".bin");
    testing::WriteFile(path, bytes);
    return ModelPtr(nn_model_load(path.c_str()));
  }

  // Fixed affine 3 -> 2, FSMN 2 -> 2 (left 1 x 2, right 1 x 1), float affine 2 -> 2.
  static NetSection Base() {
    // A small network that passes the check, mixing a fixed, an FSMN and a float layer. Other
    // tests change it, so its array lengths must stay consistent with types and dims.
    NetSection s;
    s.input_dim = 3;
    s.layer_count = 3;
    s.offset = {1, 2, 3};
    s.offset_exponent = 4;
    s.scale = {5, 6, 7};
    s.scale_shift = 8;
    s.types = {0, 12, 1};
    s.dims = {3, 2, 2, 2};
    s.fsmn = {1, 2, 1, 1};
    // Two shifts for the fixed layer's outputs, then two for the FSMN units; the float layer adds
    // none.
    s.shifts = {7, 7, 14, 14};
    // Integer and float biases share one array of 4-byte entries, so the float layer's biases are
    // stored as bit patterns after the fixed layer's two integers.
    s.biases = {100, -100, testing::FloatBits(0.5f), testing::FloatBits(-0.5f)};
    // Fixed weights take one byte, 3 x 2 = 6, and float weights four, 2 x 2 x 4 = 16, so the array
    // has 22 bytes.
    s.weights.assign(3 * 2 + 2 * 2 * 4, 1);
    s.coefs.assign(2 * 3, 16);
    return s;
  }

  static std::string File(const NetSection& s, int32_t format = 16) {
    ModelBytes b;
    b.Header("base", format, 0, 1);
    // Nothing in the stream marks a left-out shift array; the format in the header alone tells the
    // loader whether to expect one.
    s.AppendTo(&b, format != kNnAllFloatFormat);
    return b.str();
  }

  testing::TempDir dir_;
  int count_ = 0;
};

TEST_F(NnModelTest, NameLengthBounds) {
  struct Case {
    int32_t length;
    bool loads;
  };
  for (const Case& c : {Case{0, true}, Case{127, true}, Case{128, false}, Case{-1, false}}) {
    ModelBytes b;
    // A length of -1 writes no name bytes, so the refusal comes from the length itself. With both
    // section flags 0 the file ends after the header.
    b.Int(c.length).Text(std::string(c.length > 0 ? c.length : 0, 'n')).Int(16).Int(0).Int(0);
    ModelPtr m = Load(b.str());
    ASSERT_EQ(c.loads, m != nullptr) << c.length;
    if (m) {
      EXPECT_EQ(std::string(c.length, 'n'), m->name);
      EXPECT_EQ(16, m->number_format);
      EXPECT_EQ(nullptr, m->input_norm);
      EXPECT_EQ(nullptr, m->arrays);
      EXPECT_EQ(kNnModelNoNetwork, nn_model_check(m.get()));
      EXPECT_EQ(0, nn_model_input_dim(m.get()));
    }
  }
}

TEST_F(NnModelTest, FullModelLoadsEveryArrayAndIgnoresTail) {
  const NetSection s = Base();
  for (const std::string& tail : {std::string(), std::string("\x01\x02\x03\x04tail-params", 15)}) {
    ModelPtr m = Load(File(s) + tail);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("base", m->name);
    EXPECT_EQ(3, m->layer_count);
    EXPECT_EQ(3, nn_model_input_dim(m.get()));
    EXPECT_EQ(2, nn_model_output_dim(m.get()));
    EXPECT_EQ(7, m->input_norm->scale[2]);
    EXPECT_EQ(8, m->input_norm->scale_shift);
    EXPECT_EQ(4, m->input_norm->offset_exponent);
    EXPECT_EQ(12, m->arrays->types[1]);
    EXPECT_EQ(14, m->arrays->shifts[3]);
    // Index 5 is the last of the 2 x 3 coefficients, so a short or misplaced read would show here.
    EXPECT_EQ(16, m->arrays->fsmn_coefs[5]);
    EXPECT_EQ(nullptr, m->arrays->sub_vector);
    EXPECT_EQ(kNnModelUsable, nn_model_check(m.get()));
  }
}

TEST_F(NnModelTest, AbsentCountedArraysTakeFourOrEightBytes) {
  // An absent offset written as size 0 (4 bytes) or as size 4, count 0
  // (8 bytes): the exponent after it must be read from the right place.
  for (bool long_form : {false, true}) {
    ModelBytes b;
    b.Header("", 16, 0, 1).Int(3).Int(0);
    if (long_form) {
      b.Int(4).Int(0);
    } else {
      b.Int(0);
    }
    // A size of zero or less means that no count follows. If the loader read a count after -5, it
    // would consume the 12 meant for scale_shift.
    b.Int(11).Int(-5).Int(12);  // offset_exponent, scale (size -5: absent), scale_shift
    ModelPtr m = Load(b.str());
    ASSERT_NE(nullptr, m) << long_form;
    EXPECT_EQ(nullptr, m->input_norm->offset);
    EXPECT_EQ(nullptr, m->input_norm->scale);
    EXPECT_EQ(11, m->input_norm->offset_exponent);
    EXPECT_EQ(12, m->input_norm->scale_shift);
    // Stopping right after scale_shift leaves every layer array absent.
    EXPECT_EQ(nullptr, m->arrays->types);
    EXPECT_EQ(nullptr, m->arrays->dims);
    EXPECT_EQ(kNnModelNoNetwork, nn_model_check(m.get()));
  }
}

TEST_F(NnModelTest, FormatFlagDecidesWhetherShiftsAreRead) {
  // The same arrays written with a shift array but flagged all-float: the
  // shift header is taken as the biases' header and the model is refused.
  const NetSection s = Base();
  ModelBytes b;
  b.Header("base", kNnAllFloatFormat, 0, 1);
  s.AppendTo(&b, true);
  ModelPtr m = Load(b.str());
  if (m) {
    EXPECT_NE(kNnModelUsable, nn_model_check(m.get()));
    ASSERT_NE(nullptr, m->arrays->biases);
    // The shift header (size 1, count 4) is read as the bias header, so the biases hold the bytes
    // 7, 7, 14, 14.
    EXPECT_EQ(0, std::memcmp(m->arrays->biases, s.shifts.data(), s.shifts.size()));
  }
}

TEST_F(NnModelTest, AuxiliarySectionIsSkipped) {
  const NetSection s = Base();
  struct Case {
    int32_t n;
    bool loads;
  };
  for (const Case& c : {Case{0, true}, Case{3, true}, Case{-1, false}}) {
    ModelBytes b;
    b.Header("aux", 16, 1, 1).Int(1).Int(2).Int(3).Int(4);
    b.Counted(std::vector<int16_t>{9, 9, 9});
    // This count sets how many integers follow. Zero and three must both leave the reader exactly
    // at the network section, which the usable verdict below confirms; a negative count fails the
    // load.
    b.Int(c.n);
    for (int i = 0; i < c.n; ++i) b.Int(77);
    b.Int(0);
    for (int i = 0; i < 6; ++i) b.Int(i);
    s.AppendTo(&b, true);
    ModelPtr m = Load(b.str());
    ASSERT_EQ(c.loads, m != nullptr) << c.n;
    if (m) {
      EXPECT_EQ(kNnModelUsable, nn_model_check(m.get()));
    }
  }
}

TEST_F(NnModelTest, EveryTruncationIsRefusedOrUnusable) {
  // The last 4 bytes are the header of the absent sub_vector; end of file
  // there reads the same, so cuts up to it must all be refused.
  const std::string full = File(Base());
  // The full file has 222 bytes, so this tries lengths 0 to 217. A cut between arrays may still
  // load with the later ones absent, hence the test of the verdict and not of the pointer alone.
  for (size_t len = 0; len < full.size() - 4; ++len) {
    ModelPtr m = Load(full.substr(0, len));
    if (m) {
      EXPECT_NE(kNnModelUsable, nn_model_check(m.get())) << len;
    }
  }
  // The loop would also accept an unusable model at length 0; an empty file must give null.
  EXPECT_EQ(nullptr, Load(""));
}

TEST_F(NnModelTest, ArrayDataShorterThanItsCountIsRefused) {
  ModelBytes b;
  b.Header("", 16, 0, 1).Int(3).Int(1);
  // The header claims 4 x 2^28 = 2^30 bytes, far more than the file holds.
  b.Int(4).Int(1 << 28).Int(1).Int(2);  // an offset of 2^28 elements, 8 bytes present
  EXPECT_EQ(nullptr, Load(b.str()));
  ModelBytes v;
  v.Header("", 16, 0, 1).Int(3).Int(1).Int(0).Int(0).Int(0).Int(0);
  // In bytes this count is 4 x (2^31 - 1), which does not fit in 32 bits, so the size has to be
  // computed in a wider type.
  v.Int(0x7FFFFFFF).Int(1);  // types vector of 2^31 - 1 entries
  EXPECT_EQ(nullptr, Load(v.str()));
}

TEST_F(NnModelTest, NullAndMissing) {
  EXPECT_EQ(nullptr, nn_model_load(nullptr));
  EXPECT_EQ(nullptr, nn_model_load(dir_.File("absent").c_str()));
  EXPECT_EQ(-1, nn_model_free(nullptr));
  EXPECT_EQ(0, nn_model_input_dim(nullptr));
  EXPECT_EQ(0, nn_model_output_dim(nullptr));
  EXPECT_EQ(kNnModelNoNetwork, nn_model_check(nullptr));
}

TEST_F(NnModelTest, InconsistentModelsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(NetSection*)> mutate;
    int expect;  // check result; 1 means the load itself fails
    int32_t format;
  };
  // Offset and scale lengths are compared with input_dim during the load, so those two cases
  // expect 1; the others load and fail, or pass, in the check. The exponent cases fix the accepted
  // range at -128 to 127, with both ends usable.
  const Case cases[] = {
      {"layer count above types", [](NetSection* s) { s->layer_count = 4; }, kNnModelBadCounts, 16},
      {"dims one short", [](NetSection* s) { s->dims.pop_back(); }, kNnModelBadCounts, 16},
      {"zero dimension",
       [](NetSection* s) {
         // Keeps four entries and a first one equal to input_dim, so the zeros are what is wrong.
         s->dims = {3, 0, 0, 2};
       },
       kNnModelBadCounts, 16},
      {"input dim differs from dims[0]", [](NetSection* s) { s->dims[0] = 4; }, kNnModelBadCounts,
       16},
      {"unknown type", [](NetSection* s) { s->types[2] = 16; }, kNnModelUnknownType, 16},
      {"weights one byte short", [](NetSection* s) { s->weights.pop_back(); }, kNnModelArraySize,
       16},
      {"weights one byte long", [](NetSection* s) { s->weights.push_back(0); }, kNnModelArraySize,
       16},
      {"biases one short", [](NetSection* s) { s->biases.pop_back(); }, kNnModelArraySize, 16},
      {"shifts missing", [](NetSection* s) { s->shifts.clear(); }, kNnModelArraySize, 16},
      {"coefficients short", [](NetSection* s) { s->coefs.pop_back(); }, kNnModelArraySize, 16},
      {"fsmn params missing", [](NetSection* s) { s->fsmn.clear(); }, kNnModelArraySize, 16},
      {"fsmn without centre",
       [](NetSection* s) {
         s->fsmn = {0, 2, 1, 1};
       },
       kNnModelBadShape, 16},
      {"fsmn negative order",
       [](NetSection* s) {
         s->fsmn = {1, 2, 1, -1};
       },
       kNnModelBadShape, 16},
      {"fsmn in != out",
       [](NetSection* s) {
         // Dropping the float layer leaves one affine layer of 3 x 2 = 6 weight bytes and 2
         // biases, so those arrays are cut to match and the FSMN's 2 -> 3 shape is what fails.
         s->types = {0, 12};
         s->layer_count = 2;
         s->dims = {3, 2, 3};
         s->weights.resize(6);
         s->biases.resize(2);
         s->shifts = {7, 7, 14, 14};
         s->coefs.assign(9, 1);
       },
       kNnModelBadShape, 16},
      {"skip add without source", [](NetSection* s) { s->types[2] = 14; }, kNnModelBadSkip, 16},
      {"skip source without fsmn after it", [](NetSection* s) { s->types[2] = 13; },
       kNnModelBadSkip, 16},
      {"fixed layer in an all-float model", [](NetSection*) {}, kNnModelArraySize,
       kNnAllFloatFormat},
      // The input steps subtract exponents: one near the int's end overflowed.
      {"offset exponent past an int's end",
       [](NetSection* s) { s->offset_exponent = INT32_MIN + 12; }, kNnModelBadExponent, 16},
      {"offset exponent below 8 bits", [](NetSection* s) { s->offset_exponent = -129; },
       kNnModelBadExponent, 16},
      {"offset exponent above 8 bits", [](NetSection* s) { s->offset_exponent = 128; },
       kNnModelBadExponent, 16},
      {"lowest offset exponent", [](NetSection* s) { s->offset_exponent = -128; }, kNnModelUsable,
       16},
      {"highest offset exponent", [](NetSection* s) { s->offset_exponent = 127; }, kNnModelUsable,
       16},
      {"offset shorter than input", [](NetSection* s) { s->offset.pop_back(); }, 1, 16},
      {"scale longer than input", [](NetSection* s) { s->scale.push_back(1); }, 1, 16},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh Base, so changes do not add up across cases.
    NetSection s = Base();
    c.mutate(&s);
    if (c.format == kNnAllFloatFormat) s.shifts.clear();
    ModelPtr m = Load(File(s, c.format));
    // This value is compared before any verdict is read, so no check code used in the table may
    // equal 1.
    if (c.expect == 1) {
      EXPECT_EQ(nullptr, m) << c.what;
      continue;
    }
    ASSERT_NE(nullptr, m) << c.what;
    EXPECT_EQ(c.expect, nn_model_check(m.get())) << c.what;
  }
}

}  // namespace
}  // namespace aec
}  // namespace redezur
