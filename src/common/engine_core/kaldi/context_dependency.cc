#include "common/engine_core/kaldi/context_dependency.h"

#include <string>

#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {
namespace kaldi {

bool ContextDependency::Compute(const std::vector<int32_t>& phone_window, int32_t pdf_class,
                                int32_t* pdf) const {
  if (!to_pdf_ || static_cast<int32_t>(phone_window.size()) != width_) return false;
  EventType event;
  event.reserve(phone_window.size() + 1);
  event.emplace_back(-1, pdf_class);
  for (size_t i = 0; i < phone_window.size(); ++i) {
    event.emplace_back(static_cast<EventKeyType>(i), phone_window[i]);
  }
  return to_pdf_->Map(event, pdf);
}

int32_t ContextDependency::NumPdfs() const {
  if (!to_pdf_) return 0;
  const EventAnswerType max = to_pdf_->MaxResult();
  return max < 0 ? 0 : max + 1;
}

ContextDependency* ContextDependency::Copy() const {
  return new ContextDependency(width_, central_, to_pdf_ ? to_pdf_->Copy() : nullptr);
}

void ContextDependency::Read(std::istream& is, bool binary) {
  to_pdf_.reset();
  ExpectToken(is, binary, "ContextDependency");
  ReadBasicType<int32_t>(is, binary, &width_);
  ReadBasicType<int32_t>(is, binary, &central_);
  // The window must hold its central phone, or every lookup reads outside it;
  // each lookup and each graph path is as long as the window.
  if (width_ < 1 || width_ > kMaxContextWidth || central_ < 0 || central_ >= width_) {
    DERADUDO_KALDI_ERR("Invalid context width " << width_ << " and central position " << central_
                                                << " reading context-dependency object.");
  }
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "ToLength") {
    delete EventMap::Read(is, binary);  // older files; not used
    ReadToken(is, binary, &token);
  }
  if (token != "ToPdf") {
    DERADUDO_KALDI_ERR("Got unexpected token " << token << " reading context-dependency object.");
  }
  std::unique_ptr<EventMap> tree(EventMap::Read(is, binary));
  ExpectToken(is, binary, "EndContextDependency");
  // The pdf count is the largest leaf plus one, and it sizes the decoders'
  // per-pdf tables: a few bytes of file must not stand for a billion pdfs.
  const EventAnswerType max_leaf = tree ? tree->MaxResult() : -1;
  if (max_leaf >= kMaxPdfs) {
    DERADUDO_KALDI_ERR("ContextDependency::Read, leaf "
                       << max_leaf << " is above the largest pdf id " << kMaxPdfs - 1);
  }
  to_pdf_ = std::move(tree);
}

void ContextDependency::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "ContextDependency");
  WriteBasicType<int32_t>(os, binary, width_);
  WriteBasicType<int32_t>(os, binary, central_);
  WriteToken(os, binary, "ToPdf");
  if (to_pdf_) {
    to_pdf_->Write(os, binary);
  } else {
    WriteToken(os, binary, "NULL");
  }
  WriteToken(os, binary, "EndContextDependency");
}

}  // namespace kaldi
}  // namespace deradudo
