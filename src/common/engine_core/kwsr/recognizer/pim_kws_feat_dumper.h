#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_FEAT_DUMPER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_FEAT_DUMPER_H

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/keyword_result.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"

namespace deradudo {

// The score dump of a recognizer: per utterance, the key, then the score
// statistics of each first-stage result, then "]".
class PimKwsFeatDumper : public PimKwsRecognizer {
 public:
  ~PimKwsFeatDumper() override;

  void SetFeatDumpEnabled(bool enabled) override { dump_enabled_ = enabled; }
  // Empty or null: the standard output.
  void SetFeatDumpFile(const char* path) override;
  void SetUtteranceKey(const char* key) override { utterance_key_ = key ? key : ""; }

  bool dump_enabled() const { return dump_enabled_; }
  const std::string& dump_path() const { return dump_path_; }

 protected:
  PimKwsFeatDumper();
  void DumpStartUtterance();
  void DumpResults(const std::vector<KeywordResult*>& results);
  void DumpEndUtterance();

 private:
  std::ostream* Output();

  bool dump_enabled_ = false;
  std::ofstream dump_file_;
  // Without a dump file the utterance's dump goes to the library's log at
  // its end (never to the host's stdout).
  bool to_stdout_ = true;
  std::ostringstream log_dump_;
  std::string dump_path_;
  std::string utterance_key_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_PIM_KWS_FEAT_DUMPER_H
