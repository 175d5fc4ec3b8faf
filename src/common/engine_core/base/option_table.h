#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_OPTION_TABLE_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_OPTION_TABLE_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

#include "common/engine_core/base/options_itf.h"

namespace deradudo {

// One option of a component's table: its name after the prefix, the member
// it binds (whose value then is the default) and its help text.
struct OptionRow {
  const char* name;
  std::variant<bool*, int32_t*, float*, std::string*> target;
  const char* help;
};

// Registers the rows in their order, each as prefix + name, with the
// registration of its member's type. The order counts: of two names that
// normalise alike, the later one is the one option text sets.
void RegisterOptionTable(OptionsItf* opts, const std::string& prefix,
                         std::initializer_list<OptionRow> rows);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_OPTION_TABLE_H
