/*
 * Holds the HMM shapes of the phones and moves them between memory and two stream forms, a token
 * text and a binary layout. Three containers work together: entries_ stores the shapes, phone2idx_
 * maps a phone to its entry or to -1, and phones_ lists the covered phones. Read refills them
 * through the text parser or the binary branch and ends with Check, whose rules the later lookups
 * rely on. Write emits the same fields in the order Read takes them, so a format change has to be
 * made in both readers and in the writer.
 */
#include "common/engine_core/kaldi/hmm_topology.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {
namespace kaldi {

// strtoll skips leading white space and the loop below skips trailing white space; anything left
// after that makes the text invalid. So " 12 " gives 12, while "12a" and "1 2" fail. On failure
// out keeps its old value.
bool ConvertStringToInteger(const std::string& text, int32_t* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow through errno but does not reset it, so a stale ERANGE would reject a
  // good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // end stays at begin when no digits were found, as for an empty text.
  if (end == begin || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' ||
         *end == '\v') {
    ++end;
  }
  // The number was parsed in a wider type, so 3000000000 gets this far and is turned down here
  // instead of being changed by the cast.
  if (*end != '\0' || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// The opening token is common to both forms. ReadText consumes the closing one itself as the end
// mark of its loop, so it is expected here just for binary input.
void HmmTopology::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<Topology>");
  if (!binary) {
    ReadText(is);
  } else {
    phones_.clear();
    phone2idx_.clear();
    entries_.clear();
    // The binary fields carry no names, so their order is the format: phone list, phone index,
    // entry count, then per entry the state count and per state the pdf class, the transition
    // count and the pairs.
    ReadIntegerVector(is, binary, &phones_);
    ReadIntegerVector(is, binary, &phone2idx_);
    int32_t num_entries = 0;
    ReadBasicType<int32_t>(is, binary, &num_entries);
    // A negative count would skip the loop and pass for zero entries, so it has to be raised
    // explicitly.
    if (num_entries < 0) DERADUDO_KALDI_ERR("Reading HmmTopology, negative entry count.");
    // Grown as the data arrives: counts from a damaged file allocate nothing.
    for (int32_t e = 0; e < num_entries; ++e) {
      int32_t num_states = 0;
      ReadBasicType<int32_t>(is, binary, &num_states);
      if (num_states < 0) DERADUDO_KALDI_ERR("Reading HmmTopology, negative state count.");
      entries_.emplace_back();
      for (int32_t s = 0; s < num_states; ++s) {
        TopologyState state;
        int32_t num_transitions = 0;
        ReadBasicType<int32_t>(is, binary, &state.pdf_class);
        ReadBasicType<int32_t>(is, binary, &num_transitions);
        if (num_transitions < 0) {
          DERADUDO_KALDI_ERR("Reading HmmTopology, negative transition count.");
        }
        for (int32_t t = 0; t < num_transitions; ++t) {
          int32_t destination = 0;
          float probability = 0.0f;
          ReadBasicType<int32_t>(is, binary, &destination);
          ReadBasicType<float>(is, binary, &probability);
          state.transitions.emplace_back(destination, probability);
        }
        entries_.back().push_back(std::move(state));
      }
    }
    ExpectToken(is, binary, "</Topology>");
  }
  // Runs for both forms once the containers are filled. When it raises, the object still holds the
  // rejected content, not what it held before Read.
  Check();
}

void HmmTopology::ReadText(std::istream& is) {
  phones_.clear();
  phone2idx_.clear();
  entries_.clear();
  std::string word;
  while (is >> word) {
    if (word == "</Topology>") break;
    if (word != "<TopologyEntry>") {
      DERADUDO_KALDI_ERR(
          "Reading HmmTopology object, expected </Topology> or <TopologyEntry>, "
          "got "
          << word);
    }
    ExpectToken(is, false, "<ForPhones>");
    // The phones are held back until the entry is parsed, because the index they map to is the
    // position the entry gets in entries_.
    std::vector<int32_t> listed;
    while (true) {
      if (!(is >> word)) {
        DERADUDO_KALDI_ERR(
            "Reading HmmTopology object, unexpected end of file while expecting "
            "phones.");
      }
      if (word == "</ForPhones>") break;
      int32_t phone = 0;
      if (!ConvertStringToInteger(word, &phone)) {
        DERADUDO_KALDI_ERR("Reading HmmTopology object, expected integer, got instead " << word);
      }
      listed.push_back(phone);
    }
    TopologyEntry entry;
    std::string token;
    // From here on token holds the next token not yet handled: each loop body deals with it and
    // reads one more before the condition is tested again.
    ReadToken(is, false, &token);
    while (token == "<State>") {
      int32_t number = 0;
      ReadBasicType<int32_t>(is, false, &number);
      // The number is redundant with the position in the entry, and destinations refer to
      // positions, so a gap or a swap would redirect transitions.
      if (number != static_cast<int32_t>(entry.size())) {
        DERADUDO_KALDI_ERR("States are expected to be in order from zero, expected "
                           << entry.size() << ", got " << number);
      }
      TopologyState state;
      ReadToken(is, false, &token);
      // The class is optional: a state without it keeps the default -1 and is non-emitting.
      if (token == "<PdfClass>") {
        ReadBasicType<int32_t>(is, false, &state.pdf_class);
        ReadToken(is, false, &token);
      }
      while (token == "<Transition>") {
        int32_t destination = 0;
        float probability = 0.0f;
        ReadBasicType<int32_t>(is, false, &destination);
        ReadBasicType<float>(is, false, &probability);
        state.transitions.emplace_back(destination, probability);
        ReadToken(is, false, &token);
      }
      entry.push_back(std::move(state));
      // Tested ahead of the general check below, which would report this token as merely
      // unexpected.
      if (token == "<Final>") {
        DERADUDO_KALDI_ERR("You are trying to read old-format topology with new Kaldi.");
      }
      if (token != "</State>") {
        DERADUDO_KALDI_ERR("Reading HmmTopology,  unexpected token " << token);
      }
      ReadToken(is, false, &token);
    }
    if (token != "</TopologyEntry>") {
      DERADUDO_KALDI_ERR("Expected </TopologyEntry> or <State>, got instead " << token);
    }
    const int32_t index = static_cast<int32_t>(entries_.size());
    entries_.push_back(std::move(entry));
    for (size_t i = 0; i < listed.size(); ++i) {
      const int32_t phone = listed[i];
      if (phone < 0) {
        DERADUDO_KALDI_ERR("Reading HmmTopology object, negative phone " << phone);
      }
      // Slots of phones not listed so far are filled with -1. Listing phones 2 and 5 grows the
      // index to six slots, with -1 left in 0, 1, 3 and 4.
      if (static_cast<size_t>(phone) >= phone2idx_.size()) phone2idx_.resize(phone + 1, -1);
      // This catches a phone repeated within one list as well as one claimed by two entries, since
      // its first occurrence has already set the slot.
      if (phone2idx_[phone] != -1) {
        DERADUDO_KALDI_ERR("Phone with index " << i << " appears in multiple topology entries.");
      }
      phone2idx_[phone] = index;
      phones_.push_back(phone);
    }
  }
  // Entries may name their phones in any order, so the combined list is sorted once at the end.
  std::sort(phones_.begin(), phones_.end());
}

void HmmTopology::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<Topology>");
  if (!binary) {
    os << "\n";
    for (size_t i = 0; i < entries_.size(); ++i) {
      os << "<TopologyEntry> \n<ForPhones> \n";
      // The phones of an entry are found by scanning the index, which lists them in ascending
      // order. The reader rebuilds both phones_ and phone2idx_ from these lists.
      for (size_t j = 0; j < phone2idx_.size(); ++j) {
        if (phone2idx_[j] == static_cast<int32_t>(i)) os << j << " ";
      }
      os << "\n</ForPhones> \n";
      for (size_t j = 0; j < entries_[i].size(); ++j) {
        const TopologyState& state = entries_[i][j];
        os << "<State> " << j << " ";
        // Omitting the class for -1 matches the default the text reader falls back to.
        if (state.pdf_class != -1) os << "<PdfClass> " << state.pdf_class << " ";
        for (const auto& t : state.transitions) {
          os << "<Transition> " << t.first << " " << t.second << " ";
        }
        os << "</State> \n";
      }
      os << "</TopologyEntry> \n";
    }
  } else {
    WriteIntegerVector(os, binary, phones_);
    WriteIntegerVector(os, binary, phone2idx_);
    WriteBasicType<int32_t>(os, binary, static_cast<int32_t>(entries_.size()));
    for (const TopologyEntry& entry : entries_) {
      WriteBasicType<int32_t>(os, binary, static_cast<int32_t>(entry.size()));
      for (const TopologyState& state : entry) {
        WriteBasicType<int32_t>(os, binary, state.pdf_class);
        WriteBasicType<int32_t>(os, binary, static_cast<int32_t>(state.transitions.size()));
        for (const auto& t : state.transitions) {
          WriteBasicType<int32_t>(os, binary, t.first);
          WriteBasicType<float>(os, binary, t.second);
        }
      }
    }
  }
  WriteToken(os, binary, "</Topology>");
  if (!binary) os << "\n";
}

void HmmTopology::Check() const {
  if (entries_.empty() || phones_.empty() || phone2idx_.empty()) {
    DERADUDO_KALDI_ERR("HmmTopology::Check(), empty object.");
  }
  // Marks the entries reached from the phone list, so that an entry no phone uses can be reported
  // below.
  std::vector<bool> used(entries_.size(), false);
  for (int32_t phone : phones_) {
    // The tests run from left to right: the phone must be in range before it indexes phone2idx_,
    // and the entry number before it indexes used.
    if (phone < 0 || static_cast<size_t>(phone) >= phone2idx_.size() || phone2idx_[phone] < 0 ||
        static_cast<size_t>(phone2idx_[phone]) >= entries_.size()) {
      DERADUDO_KALDI_ERR("HmmTopology::Check(), phone has no valid index.");
    }
    used[phone2idx_[phone]] = true;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const TopologyEntry& entry = entries_[i];
    if (!used[i]) DERADUDO_KALDI_ERR("HmmTopoloy::Check(), entry with no corresponding phones.");
    const size_t num_states = entry.size();
    // The last state is the final one and does not emit, so a usable entry needs at least one more
    // state before it.
    if (num_states < 2) {
      DERADUDO_KALDI_ERR(
          "HmmTopology::Check(), cannot only have one state (i.e., must have at "
          "least one emitting state).");
    }
    if (!entry.back().transitions.empty()) {
      DERADUDO_KALDI_ERR("HmmTopology::Check(), last state must have no transitions.");
    }
    if (entry.back().pdf_class != -1) {
      DERADUDO_KALDI_ERR("HmmTopology::Check(), last state must not be emitting.");
    }
    std::vector<bool> entered(num_states, false);
    std::set<int32_t> classes;
    for (size_t j = 0; j < num_states; ++j) {
      const TopologyState& state = entry[j];
      if (state.pdf_class != -1) classes.insert(state.pdf_class);
      std::set<int32_t> seen;
      float total = 0.0f;
      for (const auto& t : state.transitions) {
        const int32_t destination = t.first;
        // Written as a negated comparison so that NaN is rejected too; a plain test for <= 0 would
        // let it through.
        if (!(t.second > 0.0f)) {
          DERADUDO_KALDI_ERR("HmmTopology::Check(), negative or zero transition prob.");
        }
        // Together with the input check below, this ensures an emitting state in every entry: the
        // final state must be entered, and a non-emitting state may not enter it.
        if (destination == static_cast<int32_t>(num_states) - 1 && state.pdf_class == -1) {
          DERADUDO_KALDI_ERR(
              "We do not allow any state to be nonemitting and have a transition "
              "to the final-state (this would stop the SplitToPhones function "
              "from identifying the last state of a phone.");
        }
        // Has to come before entered is indexed with the destination.
        if (destination < 0 || static_cast<size_t>(destination) >= num_states) {
          DERADUDO_KALDI_ERR("HmmTopology::Check(), invalid dest state " << destination);
        }
        if (!seen.insert(destination).second) {
          DERADUDO_KALDI_ERR("HmmTopology::Check(), duplicate transition found.");
        }
        entered[destination] = true;
        total += t.second;
      }
      // The sum is rounded float arithmetic and typed probabilities are rounded too, hence the
      // tolerance: 0.995 passes, 0.9 warns. The last state is left out because it has no
      // transitions and its total is 0.
      if (j + 1 < num_states && std::fabs(total - 1.0f) > 0.01f) {
        DERADUDO_KALDI_WARN("Total probability for state " << j << " in topology entry is "
                                                           << total);
      }
    }
    // State 0 is exempt, as it is where the HMM starts.
    for (size_t k = 1; k < num_states; ++k) {
      if (!entered[k]) {
        DERADUDO_KALDI_ERR("HmmTopology::Check, state " << k << " has no input transitions.");
      }
    }
    // The set iterates in ascending order without repeats, so classes 0, 1, 2 match the counter
    // while 0, 2 fail at the second step. A class below -1 fails here as well, being compared with
    // 0 first. States may share a class.
    int32_t expected = 0;
    for (int32_t c : classes) {
      if (c != expected++) {
        DERADUDO_KALDI_ERR(
            "HmmTopology::Check(), pdf_classes are expected to be contiguous and "
            "start from zero.");
      }
    }
  }
}

// The reference points into entries_ and is invalid after the next Read.
const HmmTopology::TopologyEntry& HmmTopology::TopologyForPhone(int32_t phone) const {
  // The index is checked too: phone2idx may name entries for phones that the
  // phone list (and so Check) never covered.
  if (phone < 0 || static_cast<size_t>(phone) >= phone2idx_.size() || phone2idx_[phone] < 0 ||
      static_cast<size_t>(phone2idx_[phone]) >= entries_.size()) {
    DERADUDO_KALDI_ERR("TopologyForPhone(), phone " << phone << " not covered.");
  }
  return entries_[phone2idx_[phone]];
}

// The highest class plus one equals the number of distinct classes because Check demands that they
// run from zero without gaps. Classes 0, 1, 2 and a final -1 give 3.
int32_t HmmTopology::NumPdfClasses(int32_t phone) const {
  const TopologyEntry& entry = TopologyForPhone(phone);
  int32_t max_class = 0;
  for (const TopologyState& state : entry) max_class = std::max(max_class, state.pdf_class);
  return max_class + 1;
}

}  // namespace kaldi
}  // namespace deradudo
