/*
 * Reads HMM topologies from short text bodies and checks their states, the phones they cover, both
 * written forms and the reasons for refusal. Entry wraps a state list for some phones, and
 * ReadText adds the outer tokens and parses the whole, so a malformed body surfaces as an
 * exception from ReadText that ErrorOf turns into text. A transition sum that is slightly off is
 * only logged, while structural faults stop the read. The last test covers the integer parser on
 * its own.
 */
#include "common/engine_core/kaldi/hmm_topology.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/engine_core/kaldi/kaldi_test_util.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace kaldi {
namespace {

using testing::ErrorOf;

// Text form of one entry for the given phones; states is the body between
// <ForPhones> and </TopologyEntry>.
std::string Entry(const std::string& phones, const std::string& states) {
  // The trailing space lets several entries be joined by plain concatenation, as the round-trip
  // test does.
  return "<TopologyEntry> <ForPhones> " + phones + " </ForPhones> " + states + " </TopologyEntry> ";
}

// Three emitting states, each with a self-loop and a step to the next. State 3 is the final state:
// it has no pdf class and no transitions, which the checks require of the last state.
const char kLeftToRight[] =
    "<State> 0 <PdfClass> 0 <Transition> 0 0.75 <Transition> 1 0.25 </State> "
    "<State> 1 <PdfClass> 1 <Transition> 1 0.75 <Transition> 2 0.25 </State> "
    "<State> 2 <PdfClass> 2 <Transition> 2 0.75 <Transition> 3 0.25 </State> "
    "<State> 3 </State>";

HmmTopology ReadText(const std::string& body) {
  HmmTopology topo;
  std::istringstream is("<Topology> " + body + " </Topology>");
  topo.Read(is, false);
  return topo;
}

TEST(HmmTopologyTest, ThreeStateLeftToRightPasses) {
  HmmTopology topo = ReadText(Entry("1 2 3", kLeftToRight));
  // Classes 0 to 2 give three pdf classes, while the state count is four because it includes the
  // final state.
  EXPECT_EQ(3, topo.NumPdfClasses(2));
  EXPECT_EQ(4u, topo.TopologyForPhone(3).size());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), topo.GetPhones());
  // A state without a pdf class in the text reads as -1, which marks it as non-emitting.
  EXPECT_EQ(-1, topo.TopologyForPhone(1)[3].pdf_class);
}

TEST(HmmTopologyTest, TopologyForPhoneOutsideTheTable) {
  HmmTopology topo = ReadText(Entry("1 2 3", kLeftToRight));
  // One negative phone, one that no entry lists, and one just past the largest. All must raise the
  // same error and not index the table.
  for (int32_t phone : {-1, 0, 4}) {
    EXPECT_NE(std::string::npos,
              ErrorOf([&] {
                topo.TopologyForPhone(phone);
              }).find("TopologyForPhone(), phone " + std::to_string(phone) + " not covered."))
        << phone;
  }
}

TEST(HmmTopologyTest, BinaryAndTextRoundTrips) {
  // Phones 1 and 3 share an entry and phone 2 has its own, so the link from phone to entry has to
  // survive as well as the states.
  HmmTopology topo = ReadText(Entry("1 3", kLeftToRight) +
                              Entry("2",
                                    "<State> 0 <PdfClass> 0 <Transition> 0 0.5 "
                                    "<Transition> 1 0.5 </State> <State> 1 </State>"));
  for (bool binary : {true, false}) {
    std::ostringstream first;
    topo.Write(first, binary);
    HmmTopology back;
    std::istringstream is(first.str());
    back.Read(is, binary);
    std::ostringstream second;
    back.Write(second, binary);
    // The baseline is the first written form, not the typed text, whose spacing and number format
    // need not match.
    EXPECT_EQ(first.str(), second.str());
    EXPECT_EQ(2u, back.TopologyForPhone(2).size());
    EXPECT_EQ(1, back.NumPdfClasses(2));
  }
}

TEST(HmmTopologyTest, ProbabilitySumsWithinOnePercentPassSilently) {
  // The sums are 0.995, which is 0.005 off and accepted, and 0.98, which is 0.02 off and logged.
  // Both are read without an exception.
  const std::string close = Entry("1",
                                  "<State> 0 <PdfClass> 0 <Transition> 0 0.5 "
                                  "<Transition> 1 0.495 </State> <State> 1 </State>");
  const std::string off = Entry("1",
                                "<State> 0 <PdfClass> 0 <Transition> 0 0.5 "
                                "<Transition> 1 0.48 </State> <State> 1 </State>");
  redezur::testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  ReadText(close);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  // The log must still be empty at this point, so that the warning found below can only come from
  // the second read.
  EXPECT_EQ("", log.Text());
  ::testing::internal::CaptureStderr();
  ReadText(off);
  // The warning reaches the library's log, not the host's stderr.
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  const std::string err = log.Text();
  EXPECT_NE(std::string::npos, err.find("WARNING (")) << err;
  EXPECT_NE(std::string::npos, err.find("Total probability for state 0 in topology entry is 0.98"))
      << err;
}

TEST(HmmTopologyTest, MalformedTopologiesAreRefused) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Each body aims at a single check. The index 1 in the first message is the position of the
  // repeated phone in "5 5", not its id. The duplicate transitions sum to 1, so their
  // probabilities raise no complaint. In the case without input transitions, state 0 loops to
  // itself with probability 1, leaving state 1 unreachable. The last case starts its pdf classes
  // at 1, leaving out 0.
  const Case cases[] = {
      {Entry("5 5", kLeftToRight), "Phone with index 1 appears in multiple topology entries."},
      {"", "HmmTopology::Check(), empty object."},
      {"<Junk>", "expected </Topology> or <TopologyEntry>, got <Junk>"},
      {Entry("1 x", kLeftToRight), "expected integer, got instead x"},
      {Entry("1", "<State> 1 </State>"),
       "States are expected to be in order from zero, expected 0, got 1"},
      {Entry("1", "<State> 0 <Final> 0.5 </State>"), "old-format topology"},
      {Entry("1", "<State> 0 <Foo> </State>"), "Reading HmmTopology,  unexpected token <Foo>"},
      {Entry("1", "<State> 0 </State>"), "cannot only have one state"},
      {Entry("1",
             "<State> 0 <PdfClass> 0 <Transition> 1 1 </State> <State> 1 <Transition> 1 1 "
             "</State>"),
       "last state must have no transitions."},
      {Entry("1",
             "<State> 0 <PdfClass> 0 <Transition> 1 1 </State> <State> 1 <PdfClass> 1 "
             "</State>"),
       "last state must not be emitting."},
      {Entry("1", "<State> 0 <PdfClass> 0 <Transition> 1 0 </State> <State> 1 </State>"),
       "negative or zero transition prob."},
      {Entry("1", "<State> 0 <Transition> 1 1 </State> <State> 1 </State>"),
       "nonemitting and have a transition to the final-state"},
      {Entry("1", "<State> 0 <PdfClass> 0 <Transition> 5 1 </State> <State> 1 </State>"),
       "invalid dest state 5"},
      {Entry("1",
             "<State> 0 <PdfClass> 0 <Transition> 1 0.5 <Transition> 1 0.5 </State> "
             "<State> 1 </State>"),
       "duplicate transition found."},
      {Entry("1", "<State> 0 <PdfClass> 0 <Transition> 0 1 </State> <State> 1 </State>"),
       "HmmTopology::Check, state 1 has no input transitions."},
      {Entry("1", "<State> 0 <PdfClass> 1 <Transition> 1 1 </State> <State> 1 </State>"),
       "pdf_classes are expected to be contiguous and start from zero."},
  };
  for (const Case& c : cases) {
    EXPECT_NE(std::string::npos, ErrorOf([&] { ReadText(c.body); }).find(c.message)) << c.message;
  }
}

TEST(HmmTopologyTest, ConvertStringToIntegerTakesWholeDecimals) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Spaces around the number are allowed, but trailing letters, an empty string and hexadecimal
  // are not. 2147483648 is one above the largest 32-bit value and must be refused, not wrapped.
  for (const Case& c : {Case{"42", true, 42}, Case{"  -7 ", true, -7}, Case{"12x", false, 0},
                        Case{"", false, 0}, Case{"2147483648", false, 0}, Case{"0x10", false, 0}}) {
    int32_t value = 0;
    EXPECT_EQ(c.ok, ConvertStringToInteger(c.text, &value)) << c.text;
    // The output is compared only on success; its content after a failure is left open.
    if (c.ok) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
}

}  // namespace
}  // namespace kaldi
}  // namespace deradudo
