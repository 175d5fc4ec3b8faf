#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_GRAMMAR_MANAGER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_GRAMMAR_MANAGER_H

#include <string>

#include "common/engine_core/kws/kws_impl_cfg.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"

namespace voredurera {

// The service's four grammar slots: 0 "main", 1 "isolated",
// 2 "custom_action", 3 "custom_main". Not locked: the service calls it
// under its API mutex.
class KwsGrammarManager {
 public:
  static constexpr int kSlots = 4;
  static const char* SlotName(int index);
  static bool ValidSlot(int index) { return index >= 0 && index < kSlots; }

  // name: prefix of the log lines.
  explicit KwsGrammarManager(std::string name);
  ~KwsGrammarManager();
  KwsGrammarManager(const KwsGrammarManager&) = delete;
  KwsGrammarManager& operator=(const KwsGrammarManager&) = delete;

  // Grammar 0 and, when its file exists, grammar 1 from the recognizer's
  // keyword files. 0, or 501 when grammar 0 cannot be made.
  int LoadDefaults(deradudo::PimKwsRecognizer* recognizer, std::string resource_dir);
  // type 0: content is keyword-list JSON; type 1: compile the recognizer's
  // own keyword files. 0, 103 (slot), 106 (no recognizer), 202, 207.
  int Load(deradudo::PimKwsRecognizer* recognizer, const std::string& resource_dir, int index,
           const char* content, int type);
  // 0, or 103 for a slot outside 0 to 3.
  int Unload(deradudo::PimKwsRecognizer* recognizer, int index);
  // At Start: binds the custom grammars and tells the recognizer which
  // grammars are in use.
  void ApplyAtStart(deradudo::PimKwsRecognizer* recognizer, const KwsParams& params);
  // Destroys every grammar (at Release, before the recognizer goes).
  void DestroyAll();

  bool HasGrammar(int index) const { return ValidSlot(index) && entries_[index].grammar; }
  bool Enabled(int index) const { return ValidSlot(index) && entries_[index].enabled; }

 private:
  struct Entry {
    deradudo::PimKwsGrammar* grammar = nullptr;
    bool enabled = true;
  };

  const std::string name_;
  Entry entries_[kSlots];
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_GRAMMAR_MANAGER_H
