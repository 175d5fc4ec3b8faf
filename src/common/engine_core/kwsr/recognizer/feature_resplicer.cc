/*
 * Lines up the two rows kept from the last call with the new ones and emits a wider row for each
 * that has both neighbours. After a first call with 4 rows from frame 0 gives 3, a second with 4
 * gives 4.
 */
#include "common/engine_core/kwsr/recognizer/feature_resplicer.h"

namespace deradudo {

bool FeatureResplicer::Resplice(const float* rows, int32_t n, int32_t from, int32_t d0, int32_t d1,
                                int32_t b, std::vector<float>* previous, std::vector<float>* last,
                                std::vector<float>* out) {
  if (rows == nullptr || n < 1 || b <= 0 || d0 % b != 0 || d0 / b < 1) return false;
  const int32_t g = d0 / b;
  const int32_t h = g / 2;
  // With d0 = 12 and b = 4, g is 3 and h is 1, so d1 must be 20.
  if (d1 != (g + 2 * h) * b) return false;
  auto block = [b](const float* row, int32_t j) { return row + static_cast<int64_t>(j) * b; };
  auto append = [out, b](const float* first_block, int32_t blocks) {
    out->insert(out->end(), first_block, first_block + static_cast<int64_t>(blocks) * b);
  };

  const bool history = !last->empty();
  std::vector<const float*> seq;
  if (history) {
    seq.push_back(previous->data());
    seq.push_back(last->data());
  } else {
    // If this call brings a single row, it serves as its own predecessor next time.
    previous->assign(rows, rows + d0);
  }
  for (int32_t i = 0; i < n; ++i) seq.push_back(rows + static_cast<int64_t>(i) * d0);
  const int32_t len = static_cast<int32_t>(seq.size());

  if (!history && from == 0 && n >= 2) {
    // The utterance's first row has no predecessor: its first block stands
    // in for the left context.
    const int32_t f = (d1 / b) / 2;
    for (int32_t i = 0; i < f; ++i) append(seq[0], 1);
    append(block(seq[0], h), h + 1);
    append(block(seq[1], h), h);
  }
  for (int32_t k = 1; k <= len - 2; ++k) {
    append(block(seq[k - 1], 1), h);
    append(seq[k], g);
    append(block(seq[k + 1], h), h);
  }
  // The row held back is centred next time, after the row before it.
  std::vector<float> next_previous =
      len >= 2 ? std::vector<float>(seq[len - 2], seq[len - 2] + d0) : *previous;
  // Copied before the swaps because seq may point into previous and last.
  std::vector<float> next_last(seq[len - 1], seq[len - 1] + d0);
  previous->swap(next_previous);
  last->swap(next_last);
  return true;
}

}  // namespace deradudo
