// The front door of the multi-keyword recognizer and of its grammars.
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_multi_grammar_impl.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_multi_recognizer_impl2.h"

namespace deradudo {

namespace {

// Ends both create calls. Any result but kPimKwsOk deletes the recognizer, with the stages made so
// far, and clears the handle, so the caller has nothing to destroy after a failure.
int32_t Finish(PimKwsRecognizer** handle, ConvKelSpeech::PimKwsMultiRecognizerImpl2* impl,
               int32_t result) {
  if (result != kPimKwsOk) {
    delete impl;
    *handle = nullptr;
    DERADUDO_LOG_FROM("Warning", "Create") << "PimKwsRecognizer init failed with" << result;
    return result;
  }
  *handle = impl;
  return kPimKwsOk;
}

}  // namespace

int32_t PimKwsRecognizer::CreateFromConfig(PimKwsRecognizer** handle, const char* config_path,
                                           const char* resource_dir, bool pass_through) {
  if (handle == nullptr) return kPimKwsConfigUnreadable;
  auto* impl = new ConvKelSpeech::PimKwsMultiRecognizerImpl2();
  *handle = impl;
  // The init call is an argument, so it is done before Finish decides whether to keep impl.
  return Finish(handle, impl, impl->InitFromConfig(config_path, resource_dir, pass_through));
}

int32_t PimKwsRecognizer::CreateFromPack(PimKwsRecognizer** handle, const char* pack_path,
                                         bool pass_through) {
  if (handle == nullptr) return kPimKwsConfigUnreadable;
  auto* impl = new ConvKelSpeech::PimKwsMultiRecognizerImpl2();
  *handle = impl;
  return Finish(handle, impl, impl->InitFromPack(pack_path, pass_through));
}

// Deleting through the base pointer works because the destructor is virtual. It also deletes the
// grammars still registered, and their handles are not cleared, so destroy those first or stop
// using them.
int32_t PimKwsRecognizer::Destroy(PimKwsRecognizer** handle) {
  if (handle == nullptr || *handle == nullptr) return kPimKwsOk;
  delete *handle;
  *handle = nullptr;
  return kPimKwsOk;
}

// Checks the pack without making a recognizer; a null path and an invalid pack give the same code.
int32_t PimKwsRecognizer::CheckPack(const char* pack_path) {
  if (pack_path == nullptr) return kPimKwsConfigUnreadable;
  FilePacker pack(pack_path);
  return pack.IsValidPack() ? kPimKwsOk : kPimKwsConfigUnreadable;
}

int32_t PimKwsGrammar::Create(PimKwsGrammar** handle, PimKwsRecognizer* recognizer) {
  if (handle == nullptr) return kPimKwsOk;
  // Null for a null or a foreign recognizer; *handle is then left as it was.
  auto* impl = dynamic_cast<ConvKelSpeech::PimKwsMultiRecognizerImpl2*>(recognizer);
  if (impl == nullptr) return kPimKwsWrongRecognizer;
  auto* grammar = new ConvKelSpeech::PimKwsMultiGrammarImpl(impl);
  // Registration gives the recognizer ownership: it deletes the grammar in RemoveGrammar or in its
  // own destructor.
  impl->AddGrammar(grammar);
  *handle = grammar;
  return kPimKwsOk;
}

int32_t PimKwsGrammar::Destroy(PimKwsGrammar** handle) {
  if (handle == nullptr) return kPimKwsGrammarDestroyFailed;
  // The cast reads the object's type, so *handle must be null or point to a live grammar.
  auto* grammar = dynamic_cast<ConvKelSpeech::PimKwsMultiGrammarImpl*>(*handle);
  if (grammar == nullptr || grammar->recognizer() == nullptr) return kPimKwsGrammarDestroyFailed;
  // A deleted grammar's handle is cleared so that it cannot be used again.
  if (grammar->recognizer()->RemoveGrammar(grammar)) *handle = nullptr;
  return kPimKwsOk;
}

}  // namespace deradudo
