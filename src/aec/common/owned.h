#ifndef REDEZUR_AEC_COMMON_OWNED_H
#define REDEZUR_AEC_COMMON_OWNED_H

#include <memory>

namespace redezur {

// Holds what a plain create function made and frees it with the plain free
// function that goes with it.
template <auto Free>
struct free_with {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using owned = std::unique_ptr<T, free_with<Free>>;

// For create functions that hand their object out through a pointer:
// create(..., out_param(holder)) leaves the holder owning whatever the call
// put there, success or not, at the end of the statement.
template <typename T, typename D>
class out_param_ref {
 public:
  explicit out_param_ref(std::unique_ptr<T, D>& holder) : holder_(holder) {}
  out_param_ref(const out_param_ref&) = delete;
  out_param_ref& operator=(const out_param_ref&) = delete;
  ~out_param_ref() { holder_.reset(raw_); }
  operator T**() { return &raw_; }

 private:
  std::unique_ptr<T, D>& holder_;
  T* raw_ = nullptr;
};

template <typename T, typename D>
out_param_ref<T, D> out_param(std::unique_ptr<T, D>& holder) {
  return out_param_ref<T, D>(holder);
}

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_OWNED_H
