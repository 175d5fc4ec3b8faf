#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_HMM_TOPOLOGY_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_HMM_TOPOLOGY_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace deradudo {
namespace kaldi {

// The HMM of every phone: states, the pdf class of each emitting state and
// the transitions with their initial probabilities. One pdf class per state.
class HmmTopology {
 public:
  struct TopologyState {
    int32_t pdf_class = -1;                              // -1: non-emitting
    std::vector<std::pair<int32_t, float>> transitions;  // (destination, probability)
  };
  using TopologyEntry = std::vector<TopologyState>;

  // Replaces the content and checks it; raises on malformed input.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;
  // Raises on the first violation; warns on probabilities that do not sum to 1.
  void Check() const;

  const TopologyEntry& TopologyForPhone(int32_t phone) const;
  int32_t NumPdfClasses(int32_t phone) const;
  const std::vector<int32_t>& GetPhones() const { return phones_; }

 private:
  void ReadText(std::istream& is);

  std::vector<int32_t> phones_;
  std::vector<int32_t> phone2idx_;
  std::vector<TopologyEntry> entries_;
};

// The whole text (white space around it allowed) as a decimal int32.
bool ConvertStringToInteger(const std::string& text, int32_t* out);

}  // namespace kaldi
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_HMM_TOPOLOGY_H
