/*
 * Writes one score record per utterance, to a dump file or, when no path is set, to a memory
 * buffer that ends up as a single log entry. DumpStartUtterance, DumpResults and DumpEndUtterance
 * must run in that order; each asks Output for the sink and does nothing when it gets null.
 */
#include "common/engine_core/kwsr/recognizer/pim_kws_feat_dumper.h"

#include <filesystem>
#include <iostream>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

PimKwsFeatDumper::PimKwsFeatDumper() = default;

PimKwsFeatDumper::~PimKwsFeatDumper() {
  if (dump_file_.is_open()) dump_file_.close();
}

void PimKwsFeatDumper::SetFeatDumpFile(const char* path) {
  dump_path_ = path ? path : "";
  if (dump_file_.is_open()) dump_file_.close();
  to_stdout_ = dump_path_.empty();
  if (to_stdout_) return;
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(dump_path_).parent_path();
  // A failure here goes into ec instead of throwing; the open below then fails and is reported. A
  // bare name such as scores.txt has no parent to create.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  dump_file_.clear();
  dump_file_.open(dump_path_, std::ios::out | std::ios::trunc);
  if (!dump_file_.is_open()) {
    DERADUDO_LOG_FROM("Warning", "SetFeatDumpFile") << "cannot open score dump " << dump_path_;
  }
}

// Null when a path was set but its file did not open: the dump is then dropped, not sent to the
// log.
std::ostream* PimKwsFeatDumper::Output() {
  if (to_stdout_) return &log_dump_;
  return dump_file_.is_open() ? &dump_file_ : nullptr;
}

void PimKwsFeatDumper::DumpStartUtterance() {
  std::ostream* os = dump_enabled_ ? Output() : nullptr;
  if (os == nullptr) return;
  if (utterance_key_.empty()) {
    DERADUDO_LOG_FROM("Warning", "FeatDumpStartUtterance")
        << "must call SetUtteranceKey before BeginUtterance "
        << "for feature dump key is not set for utterance";
  }
  *os << utterance_key_ << " [\n";
}

void PimKwsFeatDumper::DumpResults(const std::vector<KeywordResult*>& results) {
  std::ostream* os = dump_enabled_ ? Output() : nullptr;
  if (os == nullptr) return;
  for (const KeywordResult* r : results) r->PrintScoreStats(*os);
}

void PimKwsFeatDumper::DumpEndUtterance() {
  std::ostream* os = dump_enabled_ ? Output() : nullptr;
  if (os == nullptr) return;
  *os << "]\n";
  os->flush();
  if (os == &log_dump_) {
    DERADUDO_LOG_FROM("Information", "FeatDumpEndUtterance") << log_dump_.str();
    // Emptied so that the next utterance's log entry does not repeat this one.
    log_dump_.str(std::string());
  }
}

}  // namespace deradudo
