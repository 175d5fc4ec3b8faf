// The keyword recognizer's model pack with one entry taken from the input:
// every loader that reads a pack entry (options of the recognizer and its
// front end, fillers, lexicon, phone table, tree, model, network, prior,
// normalisation, confidence models, keyword list) meets hostile bytes while
// the other entries are those of the oracle sets. Byte 0 picks the set
// (bit 7: the tone set with its feature pipeline, else the one-hot set with
// the pass-through front end), whether the confidence models are on (bit
// 6) and the entry (the rest, modulo the entry count); the remaining bytes
// are the entry. A recognizer that initialises compiles the pack's keyword
// list and runs one utterance.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/base/md5.h"
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer.h"
#include "fuzz_loader_support.h"
#include "kws_fuzz_input.h"

namespace {

using Entries = std::map<std::string, std::string>;

// The entries of one oracle pack, read once.
Entries ReadPack(const std::string& path) {
  Entries entries;
  deradudo::FilePacker pack(path.c_str());
  if (pack.ReadPackInfo() != deradudo::kStatusOk) std::abort();
  for (const std::string& name : pack.EntryNames()) {
    std::istream* is = pack.GetFileStream(name);
    std::ostringstream bytes;
    if (is != nullptr && is->good()) bytes << is->rdbuf();
    entries[name] = bytes.str();
  }
  return entries;
}

void PutLe(std::string* out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The pack layout of file_packer.h: header, records, entry bytes.
std::string WritePack(const Entries& entries) {
  const size_t table_end =
      deradudo::FilePacker::kHeaderSize + entries.size() * deradudo::FilePacker::kEntrySize;
  std::string out(table_end, '\0');
  PutLe(&out, 292, entries.size() * deradudo::FilePacker::kEntrySize, 4);
  PutLe(&out, 560, entries.size(), 4);
  std::memcpy(&out[596], "File Packer Identifier v1.0", 28);
  size_t record = deradudo::FilePacker::kHeaderSize;
  for (const auto& [name, bytes] : entries) {
    std::memcpy(&out[record], name.data(), name.size());
    const std::string digest = deradudo::Md5::Hex(bytes.data(), bytes.size());
    std::memcpy(&out[record + 256], digest.data(), 32);
    PutLe(&out, record + 288, out.size(), 8);
    PutLe(&out, record + 296, bytes.size(), 8);
    out += bytes;
    record += deradudo::FilePacker::kEntrySize;
  }
  PutLe(&out, 552, out.size(), 8);
  return out;
}

void RunUtterance(deradudo::KwsrRecognizer* rec, bool pipeline) {
  rec->BeginUtterance();
  if (pipeline) {
    const std::vector<int16_t>& tone = kws_fuzz::Tone();
    for (size_t at = 0; at < tone.size(); at += 800) {
      rec->PushAudio(tone.data() + at, 1600, kws_fuzz::kPcm);
      rec->Advance();
    }
  } else {
    const std::vector<float>& rows = kws_fuzz::OneHotRows();
    const size_t row = kws_fuzz::kPdfs;
    for (size_t at = 0; at < rows.size(); at += 4 * row) {
      const size_t n = std::min(4 * row, rows.size() - at);
      rec->PushAudio(rows.data() + at, static_cast<int32_t>(n * sizeof(float)),
                     kws_fuzz::kFloatRows);
      rec->Advance();
    }
  }
  rec->EndUtterance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string dir =
      std::string(REDEZUR_FUZZ_DATA_DIR) + "/common/engine_core/kwsr/oracle/";
  static const Entries feat = ReadPack(dir + "feat.pack");
  static const Entries audio = ReadPack(dir + "audio.pack");
  static const std::string path = fuzz_loader::ScratchDir() + "/kws.pack";
  if (size < 1) return 0;
  const bool pipeline = (data[0] & 0x80) != 0;
  Entries entries = pipeline ? audio : feat;
  if ((data[0] & 0x40) != 0) entries["kwsr.cfg"] = entries["kwsr_cc.cfg"];
  auto chosen = entries.begin();
  std::advance(chosen, (data[0] & 0x3f) % entries.size());
  chosen->second.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string pack = WritePack(entries);
  fuzz_loader::WriteBytes(path, reinterpret_cast<const uint8_t*>(pack.data()), pack.size());

  std::unique_ptr<deradudo::KwsrGraph> graph;
  deradudo::KwsrRecognizer rec(!pipeline);
  if (rec.InitFromPack(path, false) != 0) return 0;
  std::istringstream keywords(entries["keywords.json"]);
  try {
    graph.reset(rec.CompileGrammar(keywords));
  } catch (const std::exception&) {
    // The acoustic model raises for a phone window it cannot map; the
    // multi-keyword recognizer catches it around the build.
    return 0;
  }
  if (!graph) return 0;
  rec.LoadGrammar(graph.get(), "main", nullptr, nullptr);
  RunUtterance(&rec, pipeline);
  rec.DropGraph(graph.get());
  return 0;
}
