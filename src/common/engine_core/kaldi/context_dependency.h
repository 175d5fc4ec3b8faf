#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_CONTEXT_DEPENDENCY_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_CONTEXT_DEPENDENCY_H

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "common/engine_core/kaldi/event_map.h"

namespace deradudo {
namespace kaldi {

class ContextDependencyInterface {
 public:
  virtual int32_t ContextWidth() const = 0;
  virtual int32_t CentralPosition() const = 0;
  virtual bool Compute(const std::vector<int32_t>& phone_window, int32_t pdf_class,
                       int32_t* pdf) const = 0;
  virtual int32_t NumPdfs() const = 0;
  virtual ~ContextDependencyInterface() = default;
  virtual ContextDependencyInterface* Copy() const = 0;
};

// The phonetic decision tree: window geometry and the map from (window,
// pdf class) events to pdfs, as stored in a ".tree" file.
class ContextDependency : public ContextDependencyInterface {
 public:
  // Trained trees have a few thousand pdfs, the largest some tens of
  // thousands; Read refuses a tree whose leaves go beyond this count.
  static constexpr int32_t kMaxPdfs = 1 << 20;
  // Trees model windows of one to five phones.
  static constexpr int32_t kMaxContextWidth = 16;

  ContextDependency() = default;
  // Takes ownership of the tree.
  ContextDependency(int32_t width, int32_t central, EventMap* to_pdf)
      : width_(width), central_(central), to_pdf_(to_pdf) {}

  int32_t ContextWidth() const override { return width_; }
  int32_t CentralPosition() const override { return central_; }
  bool Compute(const std::vector<int32_t>& phone_window, int32_t pdf_class,
               int32_t* pdf) const override;
  int32_t NumPdfs() const override;
  ContextDependency* Copy() const override;

  // Raises on malformed input; afterwards the object has no tree.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;

  const EventMap* ToPdfMap() const { return to_pdf_.get(); }

 private:
  int32_t width_ = 0;
  int32_t central_ = 0;
  std::unique_ptr<EventMap> to_pdf_;
};

}  // namespace kaldi
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_CONTEXT_DEPENDENCY_H
