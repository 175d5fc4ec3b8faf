/*
 * Keeps at most one compiled grammar per slot and mirrors it into a recognizer that each caller
 * passes in and that is not stored here. Load compiles a grammar and binds it under its slot name,
 * ApplyAtStart rebinds the custom slots and sends the enable flags, and Unload unbinds and frees
 * one slot. The entries own the grammar objects, so a pointer is nulled whenever its grammar is
 * destroyed.
 */
#include "common/engine_core/kws/kws_grammar_manager.h"

#include <ctime>
#include <exception>
#include <utility>

#include "common/engine_core/kws/kws_codes.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"

namespace voredurera {

namespace {

constexpr const char* kTag = "KwsImpl, Grammar";
constexpr const char* kCostTag = "cost time";

// Processor time, not wall time: time spent waiting does not show in the logged costs.
double CpuSeconds() { return static_cast<double>(clock()) / CLOCKS_PER_SEC; }

std::string Join(std::string directory, std::string name) {
  return redezur::JoinPath(directory, name);
}

}  // namespace

const char* KwsGrammarManager::SlotName(int index) {
  // The order must match the slot numbers, because these strings are the keys the recognizer knows
  // the grammars by. Index 3 gives "custom_main"; index 4 gives "unknown".
  static const char* const kNames[kSlots] = {"main", "isolated", "custom_action", "custom_main"};
  return ValidSlot(index) ? kNames[index] : "unknown";
}

KwsGrammarManager::KwsGrammarManager(std::string name) : name_(std::move(name)) {}

KwsGrammarManager::~KwsGrammarManager() { DestroyAll(); }

int KwsGrammarManager::LoadDefaults(deradudo::PimKwsRecognizer* recognizer,
                                    std::string resource_dir) {
  const std::string main_path = Join(resource_dir, "kws/keywords.json");
  const std::string isolated_path = Join(resource_dir, "kws/keywords_isolated.json");
  RZ_LOGI(kTag, "main grammar path: %s, isolated grammar path: %s", main_path.c_str(),
          isolated_path.c_str());
  // Whatever code Load returns for the main grammar, the caller sees 501, and the isolated grammar
  // is not tried.
  if (Load(recognizer, resource_dir, 0, main_path.c_str(), 1) != kKwsOk) {
    RZ_LOGE(kTag, "error in loading main grammar with path %s", main_path.c_str());
    return kKwsRecognizerLoadFailed;
  }
  // The isolated grammar is optional: a missing file is skipped without a message, and a failed
  // load is logged but still ends in 0.
  if (redezur::PathExists(isolated_path.c_str()) &&
      Load(recognizer, resource_dir, 1, isolated_path.c_str(), 1) != kKwsOk) {
    RZ_LOGE(kTag, "error in loading isolated grammar with path %s", isolated_path.c_str());
  }
  return kKwsOk;
}

int KwsGrammarManager::Load(deradudo::PimKwsRecognizer* recognizer, const std::string& resource_dir,
                            int index, const char* content, int type) {
  RZ_LOGI(kTag, "%s load grammar with content %s, type %d [begin]", name_.c_str(),
          content != nullptr ? content : "(null)", index);
  if (!ValidSlot(index)) {
    RZ_LOGE(kTag, "%s grammar index %d out of range", name_.c_str(), index);
    return kKwsInvalidParam;
  }
  if (content == nullptr) return kKwsInvalidParam;
  if (recognizer == nullptr) {
    RZ_LOGE(kTag, "%s recognizer not created", name_.c_str());
    RZ_LOGE(kTag, "%s load customized grammar [skipped]", name_.c_str());
    return kKwsInvalidState;
  }
  const char* slot = SlotName(index);
  // The slot is unbound before its grammar is destroyed, so the recognizer is not left with a
  // freed object under that name. This also means that a load failing further down leaves the slot
  // empty; the earlier grammar does not come back.
  recognizer->UnloadGrammar(slot);
  Entry& entry = entries_[index];
  if (entry.grammar != nullptr) {
    RZ_LOGE(kTag, "%s %s grammar not empty, destroy it firstly", name_.c_str(), slot);
    deradudo::PimKwsGrammar::Destroy(&entry.grammar);
    entry.grammar = nullptr;
  }
  const double begin = CpuSeconds();
  // A zero result with a null grammar counts as a failure too, since Compile is called through the
  // pointer next.
  if (deradudo::PimKwsGrammar::Create(&entry.grammar, recognizer) != 0 ||
      entry.grammar == nullptr) {
    RZ_LOGE(kTag, "%s error in creating %s grammar", name_.c_str(), slot);
    RZ_LOGE(kTag, "%s load %s grammar [skipped]", name_.c_str(), slot);
    entry.grammar = nullptr;
    return kKwsGrammarCreateFailed;
  }
  RZ_LOGI(kTag, "%s compile %s grammar [begin]", name_.c_str(), slot);
  // Starting from -1 lets an exception, which is only logged, end in the same failure branch as a
  // nonzero result.
  int compiled = -1;
  try {
    compiled = entry.grammar->Compile(content, type == 1);
  } catch (const std::exception& e) {
    RZ_LOGE(kTag, "%s compile %s grammar raised %s", name_.c_str(), slot, e.what());
  }
  if (compiled != 0) {
    RZ_LOGE(kTag, "%s compile customized grammar [failed]", name_.c_str());
    // A grammar that did not compile is dropped at once, so HasGrammar is false and ApplyAtStart
    // will not bind it.
    deradudo::PimKwsGrammar::Destroy(&entry.grammar);
    entry.grammar = nullptr;
    return kKwsGrammarCompileFailed;
  }
  RZ_LOGI(kTag, "%s compile %s grammar [done]", name_.c_str(), slot);
  RZ_LOGI(kCostTag, "%s spend time %fs.", "compile grammar", CpuSeconds() - begin);
  const double load_begin = CpuSeconds();
  // Slot 1 alone is bound with a config file and directory of its own; the other slots pass null
  // for both.
  if (index == 1) {
    const std::string config = Join(resource_dir, "kws/kwsr_isolated.cfg");
    const std::string dir = Join(resource_dir, "kws");
    recognizer->LoadGrammar(entry.grammar, slot, config.c_str(), dir.c_str());
  } else {
    recognizer->LoadGrammar(entry.grammar, slot, nullptr, nullptr);
  }
  RZ_LOGI(kCostTag, "%s spend time %fs.", "load grammar", CpuSeconds() - load_begin);
  RZ_LOGI(kTag, "%s load %s grammar [done]", name_.c_str(), slot);
  return kKwsOk;
}

int KwsGrammarManager::Unload(deradudo::PimKwsRecognizer* recognizer, int index) {
  if (!ValidSlot(index)) {
    RZ_LOGE(kTag, "%s grammar index %d out of range", name_.c_str(), index);
    return kKwsInvalidParam;
  }
  const char* slot = SlotName(index);
  RZ_LOGI(kTag, "%s unload %s gramamr [begin]", name_.c_str(), slot);
  // A refused unbind is only a warning. The grammar is still destroyed, and the call returns 0
  // even for an empty slot or a null recognizer.
  if (recognizer != nullptr && recognizer->UnloadGrammar(slot) != 0) {
    RZ_LOGW(kTag, "%s unload %s gramamr failed", name_.c_str(), slot);
  }
  Entry& entry = entries_[index];
  if (entry.grammar != nullptr) {
    if (deradudo::PimKwsGrammar::Destroy(&entry.grammar) != 0) {
      RZ_LOGW(kTag, "%s destory %s gramamr err", name_.c_str(), slot);
    }
    entry.grammar = nullptr;
  }
  RZ_LOGI(kTag, "%s unload %s gramamr [done]", name_.c_str(), slot);
  return kKwsOk;
}

void KwsGrammarManager::ApplyAtStart(deradudo::PimKwsRecognizer* recognizer,
                                     const KwsParams& params) {
  if (recognizer == nullptr) return;
  // Only the custom slots are bound again at each start; slots 0 and 1 rely on the binding made by
  // Load.
  for (int index : {2, 3}) {
    if (entries_[index].grammar != nullptr) {
      recognizer->LoadGrammar(entries_[index].grammar, SlotName(index), nullptr, nullptr);
    } else {
      if (index == 2) {
        RZ_LOGI(kTag, "%s no action custom grammar in use", name_.c_str());
      } else {
        RZ_LOGI(kTag, "%s no main custom grammar in use", name_.c_str());
      }
    }
  }
  // The flags come afresh from the run's parameters, replacing the earlier ones, and are sent for
  // all four slots, including those that hold no grammar.
  entries_[0].enabled = params.use_main_grammar;
  entries_[1].enabled = params.use_isolated_grammar;
  entries_[2].enabled = params.use_custom_action_grammar;
  entries_[3].enabled = params.use_custom_main_grammar;
  for (int index = 0; index < kSlots; ++index) {
    recognizer->EnableGrammar(SlotName(index), entries_[index].enabled);
  }
}

// Does not unbind anything in the recognizer. Calling it again does nothing, which matters because
// the destructor runs it after an explicit release.
void KwsGrammarManager::DestroyAll() {
  for (Entry& entry : entries_) {
    if (entry.grammar != nullptr) deradudo::PimKwsGrammar::Destroy(&entry.grammar);
    entry.grammar = nullptr;
  }
}

}  // namespace voredurera
