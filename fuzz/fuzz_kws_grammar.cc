// Grammar loading as the keyword service does it, over the one-hot set of
// the recognizer tests: the main grammar from the set's keyword file, then
// the input's grammar. The input up to its first NUL is the grammar's
// keyword-list JSON; what follows the NUL, when there is one, is the
// grammar's own option file (as "kws/kwsr_isolated.cfg" is for the
// isolated grammar), read with the set's folder as its resource folder.
// The recognizer is made for every input, since a tag keeps the first
// option block it was given. A grammar that loads runs one utterance.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/recognizer/pim_kws_grammar.h"
#include "common/engine_core/kwsr/recognizer/pim_kws_recognizer.h"
#include "fuzz_loader_support.h"
#include "kws_fuzz_input.h"

namespace {

constexpr int32_t kFeatureRows = 8;  // the recognizer's float feature rows

void RunUtterance(deradudo::PimKwsRecognizer* rec) {
  rec->BeginUtterance();
  const std::vector<float>& rows = kws_fuzz::OneHotRows();
  const size_t piece = 5 * kws_fuzz::kPdfs;
  for (size_t at = 0; at < rows.size(); at += piece) {
    deradudo::PimKwsAudioBlock block;
    block.data = rows.data() + at;
    block.length = static_cast<int32_t>(std::min(piece, rows.size() - at) * sizeof(float));
    block.format = kFeatureRows;
    rec->PushAudio(block);
    rec->Advance();
    deradudo::KwsResult* results = nullptr;
    int32_t count = 0;
    rec->GetResults(&results, &count);
    rec->FreeResults(&results, &count);
  }
  rec->EndUtterance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string dir = fuzz_loader::OracleFeatDir();
  static const std::string config = dir + "/kwsr.cfg";
  static const std::string own_options = fuzz_loader::ScratchDir() + "/kwsr_isolated.cfg";
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const std::string keywords(reinterpret_cast<const char*>(data),
                             nul != nullptr ? static_cast<size_t>(nul - data) : size);
  if (nul != nullptr) {
    fuzz_loader::WriteBytes(own_options, nul + 1, size - static_cast<size_t>(nul + 1 - data));
  }

  deradudo::PimKwsRecognizer* rec = nullptr;
  if (deradudo::PimKwsRecognizer::CreateFromConfig(&rec, config.c_str(), dir.c_str(), true) != 0) {
    std::abort();  // the set itself always loads
  }
  deradudo::PimKwsGrammar* main = nullptr;
  if (deradudo::PimKwsGrammar::Create(&main, rec) != 0 || main->Compile(nullptr, true) != 0) {
    std::abort();
  }
  rec->LoadGrammar(main, "main", nullptr, nullptr);
  deradudo::PimKwsGrammar* grammar = nullptr;
  const char* name = nul != nullptr ? "isolated" : "custom_main";
  if (deradudo::PimKwsGrammar::Create(&grammar, rec) == 0 &&
      grammar->Compile(keywords.c_str(), false) == 0) {
    rec->LoadGrammar(grammar, name, nul != nullptr ? own_options.c_str() : nullptr,
                     nul != nullptr ? dir.c_str() : nullptr);
    rec->EnableGrammar(name, true);
    rec->EnableGrammar("main", (size & 1) != 0);
    RunUtterance(rec);
    rec->UnloadGrammar(name);
  }
  deradudo::PimKwsGrammar::Destroy(&grammar);
  rec->UnloadGrammar("main");
  deradudo::PimKwsGrammar::Destroy(&main);
  deradudo::PimKwsRecognizer::Destroy(&rec);
  return 0;
}
