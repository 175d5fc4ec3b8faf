#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_OPTIONS_ITF_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_OPTIONS_ITF_H

#include <cstdint>
#include <string>

namespace deradudo {

// Where a component registers its options: each name is bound to one of the
// component's own variables, which keeps its value as the default until
// option text names it.
class OptionsItf {
 public:
  virtual void RegisterBool(const std::string& name, bool* target, const std::string& doc) = 0;
  virtual void RegisterInt32(const std::string& name, int32_t* target, const std::string& doc) = 0;
  virtual void RegisterUint32(const std::string& name, uint32_t* target,
                              const std::string& doc) = 0;
  virtual void RegisterFloat(const std::string& name, float* target, const std::string& doc) = 0;
  virtual void RegisterDouble(const std::string& name, double* target, const std::string& doc) = 0;
  virtual void RegisterString(const std::string& name, std::string* target,
                              const std::string& doc) = 0;
  virtual ~OptionsItf() = default;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_OPTIONS_ITF_H
