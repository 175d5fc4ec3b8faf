/*
 * Loads a list of confidence networks, one per line as "name type path", from a plain file or from
 * a pack. ReadFromScp opens the source, ReadFromScpStream walks the lines, and each line becomes a
 * model whose network comes from the caller's loader. The set owns its models, and an error in a
 * line stops the reading and empties it. Lookups therefore hand out pointers that last only until
 * the set is cleared or read again.
 */
#include "common/engine_core/kwsr/decoder/confidence_model_set.h"

#include <fstream>
#include <vector>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/text_split.h"

namespace deradudo {

// The match is exact and case-sensitive; ReadFromScpLine rejects a line whose type comes out as
// unknown.
int32_t ParseConfidenceModelType(const std::string& word) {
  if (word == "WD-CC") return kConfidenceWordDependent;
  if (word == "WI-CC") return kConfidenceWordIndependent;
  return kConfidenceUnknown;
}

// "res/" and "./cc/a" give "res/cc/a", and "/" with "a" gives "/a". With an empty directory the
// name is returned as it is, including a leading "./".
std::string JoinResourcePath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  std::string rest = name;
  if (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return dir == "/" ? dir + rest : dir + "/" + rest;
}

// With resource_dir "res", the rest "WD-CC cc/a" gives the base path "res/cc/a", to which the
// suffixes are added. The members are set only once the network has loaded, so a failed call
// leaves the model as it was.
int ConfidenceClassifierModel::ReadFromScpLine(const std::string& name, const std::string& rest,
                                               const std::string& resource_dir,
                                               const std::string& quantization, FilePacker* pack,
                                               const ConfidenceNetworkLoader& loader) {
  std::vector<std::string> pieces;
  SplitStringToVector(rest, " \t", true, &pieces);
  // A path with a blank in it splits into more than two pieces and is refused.
  if (pieces.size() != 2 || ParseConfidenceModelType(pieces[0]) == kConfidenceUnknown) return 2;
  const std::string base = JoinResourcePath(resource_dir, pieces[1]);
  DERADUDO_LOG_FROM("Information", "ReadFromScpLine") << "Loading CC ... " << base;
  if (pack != nullptr) {
    // All three entries are checked before the loader runs, so a missing one is reported as a read
    // failure and not as a network that did not load.
    for (const char* suffix : {".net", ".pri", ".mvn"}) {
      std::istream* entry = pack->GetFileStream(base + suffix);
      if (entry == nullptr || !entry->good()) {
        DERADUDO_LOG_FROM("Warning", "ReadFromScpLine")
            << "get config stream from pack file failed";
        return kStatusReadFailed;
      }
    }
  }
  std::unique_ptr<ConfidenceNetwork> network =
      loader ? loader(base, quantization, pack) : std::unique_ptr<ConfidenceNetwork>();
  // An empty loader ends here too, as does one that returns null.
  if (!network) return 2;
  DERADUDO_LOG_FROM("Verbose", "ReadFromScpLine") << "Done.";
  name_ = name;
  network_ = std::move(network);
  type_ = ParseConfidenceModelType(pieces[0]);
  return kStatusOk;
}

int ConfidenceClassifierModelSet::ReadFromScp(const std::string& list_path,
                                              const std::string& resource_dir,
                                              const std::string& quantization,
                                              const std::string& pack_path,
                                              const ConfidenceNetworkLoader& loader) {
  if (!pack_path.empty()) {
    // The pack lives only for this call, and the loader gets a pointer to it, so a network must
    // not keep that pointer for later reads.
    FilePacker pack(pack_path.c_str());
    std::istream* list = pack.GetFileStream(list_path);
    if (list == nullptr || !list->good()) {
      DERADUDO_LOG_FROM("Error", "ReadFromScp") << "get scp file stream from pack file failed";
      return kStatusReadFailed;
    }
    const int result = ReadFromScpStream(*list, resource_dir, quantization, &pack, loader);
    if (result != kStatusOk) {
      DERADUDO_LOG_FROM("Warning", "ReadFromScp") << "read scp stream form packed stream failed";
    }
    return result;
  }
  std::ifstream list(list_path);
  if (!list.is_open()) {
    DERADUDO_LOG_FROM("Warning", "ReadFromScp")
        << "open cc model set scp file " << list_path << "failed\n";
    return kStatusOpenFailed;
  }
  const int result = ReadFromScpStream(list, resource_dir, quantization, nullptr, loader);
  if (result != kStatusOk) {
    DERADUDO_LOG_FROM("Warning", "ReadFromScp")
        << "read scp stream form scp file " << list_path << "failed\n";
  }
  return result;
}

int ConfidenceClassifierModelSet::ReadFromScpStream(std::istream& is,
                                                    const std::string& resource_dir,
                                                    const std::string& quantization,
                                                    FilePacker* pack,
                                                    const ConfidenceNetworkLoader& loader) {
  if (!is.good()) {
    DERADUDO_LOG_FROM("Warning", "ReadFromScpStream") << "Input scp stream is broken";
    return kStatusReadFailed;
  }
  // A new list replaces the old models and is not merged with them.
  Clear();
  int result = kStatusOk;
  int line_number = 0;
  for (std::string line; result == kStatusOk && std::getline(is, line);) {
    // Blank lines are counted as well, so the number in the warning matches the line in the file.
    ++line_number;
    TrimWhiteSpace(&line);
    if (line.empty()) continue;
    std::string name, rest;
    SplitOnFirstSpace(line, &name, &rest);
    if (name.empty() || rest.empty()) {
      DERADUDO_LOG_FROM("Warning", "ReadFromScpStream")
          << "Invalid " << line_number << "'th line in script file"
          << ":\"" << line << "\"";
      result = 2;
      break;
    }
    std::unique_ptr<ConfidenceClassifierModel> model(new ConfidenceClassifierModel());
    result = model->ReadFromScpLine(name, rest, resource_dir, quantization, pack, loader);
    // A name that appears twice keeps its later model. A model that failed to load is stored too,
    // but the Clear after the loop removes it.
    models_[name] = std::move(model);
  }
  if (result != kStatusOk) Clear();
  return result;
}

// The map is sorted by name, so with several such models the choice does not depend on their order
// in the list.
ConfidenceClassifierModel* ConfidenceClassifierModelSet::FindWordIndependentModel() const {
  for (const auto& entry : models_) {
    if (entry.second->type() == kConfidenceWordIndependent) return entry.second.get();
  }
  return nullptr;
}

ConfidenceClassifierModel* ConfidenceClassifierModelSet::Find(const std::string& name) const {
  // Uses find because indexing the map would insert an empty entry for an unknown name.
  auto it = models_.find(name);
  return it == models_.end() ? nullptr : it->second.get();
}

}  // namespace deradudo
