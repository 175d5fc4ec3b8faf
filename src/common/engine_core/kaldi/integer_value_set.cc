/*
 * Turns a member list into a sorted set and picks its membership test once, at construction. Count
 * then rejects values outside the bounds before it uses that test.
 */
#include "common/engine_core/kaldi/integer_value_set.h"

#include <algorithm>

namespace deradudo {
namespace kaldi {

IntegerValueSet::IntegerValueSet(const std::vector<int32_t>& members) : members_(members) {
  std::sort(members_.begin(), members_.end());
  members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
  Init();
}

void IntegerValueSet::Init() {
  bits_.clear();
  if (members_.empty()) {
    // Bounds that run backwards make Count reject every value, so an empty set needs no test of
    // its own.
    lowest_ = 1;
    highest_ = 0;
    contiguous_ = false;
    quick_ = false;
    return;
  }
  lowest_ = members_.front();
  highest_ = members_.back();
  // Computed in 64 bits, since the span of two int32 values can overflow int32.
  const int64_t range = static_cast<int64_t>(highest_) - lowest_ + 1;
  const int64_t count = static_cast<int64_t>(members_.size());
  contiguous_ = range == count;
  // {2,3,4} is contiguous; {1,10,40} spans 40, under 32*3, and gets bits; {1,1000} is searched.
  quick_ = !contiguous_ && range < 32 * count;
  if (quick_) {
    bits_.assign(static_cast<size_t>(range), false);
    for (int32_t m : members_) bits_[static_cast<size_t>(static_cast<int64_t>(m) - lowest_)] = true;
  }
}

bool IntegerValueSet::Count(int32_t value) const {
  if (value < lowest_ || value > highest_) return false;
  if (contiguous_) return true;
  if (quick_) return bits_[static_cast<size_t>(static_cast<int64_t>(value) - lowest_)];
  return std::binary_search(members_.begin(), members_.end(), value);
}

}  // namespace kaldi
}  // namespace deradudo
