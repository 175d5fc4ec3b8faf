#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_INTEGER_VALUE_SET_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_INTEGER_VALUE_SET_H

#include <cstdint>
#include <vector>

namespace deradudo {
namespace kaldi {

// The yes-set of a tree split: a member list with the fastest membership
// test its shape allows (a range, a bit vector or a binary search).
class IntegerValueSet {
 public:
  IntegerValueSet() { Init(); }
  // Members are sorted and repeats dropped, also for sets read from a tree
  // file: the membership tests rely on the order, and a damaged file must not
  // give a range that runs backwards.
  explicit IntegerValueSet(const std::vector<int32_t>& members);

  bool Count(int32_t value) const;
  const std::vector<int32_t>& members() const { return members_; }
  bool contiguous() const { return contiguous_; }
  bool quick() const { return quick_; }

 private:
  void Init();

  int32_t lowest_ = 1;
  int32_t highest_ = 0;
  bool contiguous_ = false;
  bool quick_ = false;
  std::vector<bool> bits_;
  std::vector<int32_t> members_;
};

}  // namespace kaldi
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_INTEGER_VALUE_SET_H
