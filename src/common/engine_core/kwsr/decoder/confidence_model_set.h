#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_MODEL_SET_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_MODEL_SET_H

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>

#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/kwsr/decoder/confidence_classifier.h"

namespace deradudo {

// Loads the network of one model from base + ".net", ".pri" and ".mvn",
// from files or, with a pack, from its entries; null when it cannot.
using ConfidenceNetworkLoader = std::function<std::unique_ptr<ConfidenceNetwork>(
    const std::string& base_path, const std::string& quantization, FilePacker* pack)>;

// "WD-CC" 1, "WI-CC" 2, anything else 0.
int32_t ParseConfidenceModelType(const std::string& word);

// One confidence network named in the model list.
class ConfidenceClassifierModel {
 public:
  virtual ~ConfidenceClassifierModel() = default;
  // rest: the type word and the base path relative to resource_dir. 0; 2
  // for a line that is not "type path" or a network that does not load; 8
  // for a pack entry that is missing.
  int ReadFromScpLine(const std::string& name, const std::string& rest,
                      const std::string& resource_dir, const std::string& quantization,
                      FilePacker* pack, const ConfidenceNetworkLoader& loader);

  const std::string& name() const { return name_; }
  ConfidenceNetwork* network() const { return network_.get(); }
  int32_t type() const { return type_; }

 private:
  std::string name_;
  std::unique_ptr<ConfidenceNetwork> network_;
  int32_t type_ = kConfidenceUnknown;
};

// Every model of one list, by name.
class ConfidenceClassifierModelSet {
 public:
  using Map = std::map<std::string, std::unique_ptr<ConfidenceClassifierModel>>;

  virtual ~ConfidenceClassifierModelSet() { Clear(); }
  // From the list file, or with a pack path from the pack's entry of that
  // name (the models then come from the same pack). 0; 2, 4 or 8; the set
  // is empty after any failure.
  int ReadFromScp(const std::string& list_path, const std::string& resource_dir,
                  const std::string& quantization, const std::string& pack_path,
                  const ConfidenceNetworkLoader& loader);
  int ReadFromScpStream(std::istream& is, const std::string& resource_dir,
                        const std::string& quantization, FilePacker* pack,
                        const ConfidenceNetworkLoader& loader);
  void Clear() { models_.clear(); }
  // The first word-independent model in name order, or null.
  ConfidenceClassifierModel* FindWordIndependentModel() const;
  ConfidenceClassifierModel* Find(const std::string& name) const;
  const Map& models() const { return models_; }

 private:
  Map models_;
};

// directory + "/" + name with exactly one separator; a leading "./" of the
// name goes when there is a directory.
std::string JoinResourcePath(const std::string& directory, const std::string& name);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_CONFIDENCE_MODEL_SET_H
