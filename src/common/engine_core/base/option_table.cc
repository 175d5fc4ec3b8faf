/*
 * Registers a component's options from a table: std::visit turns each row's variant into a typed
 * pointer, and overload resolution on Bind picks the matching registration call.
 */
#include "common/engine_core/base/option_table.h"

namespace deradudo {

namespace {

// One overload is needed for each pointer type in OptionRow::target; adding a type there without a
// Bind for it stops the visit from compiling.
void Bind(OptionsItf* opts, const std::string& name, bool* target, const char* help) {
  opts->RegisterBool(name, target, help);
}
void Bind(OptionsItf* opts, const std::string& name, int32_t* target, const char* help) {
  opts->RegisterInt32(name, target, help);
}
void Bind(OptionsItf* opts, const std::string& name, float* target, const char* help) {
  opts->RegisterFloat(name, target, help);
}
void Bind(OptionsItf* opts, const std::string& name, std::string* target, const char* help) {
  opts->RegisterString(name, target, help);
}

}  // namespace

void RegisterOptionTable(OptionsItf* opts, const std::string& prefix,
                         std::initializer_list<OptionRow> rows) {
  for (const OptionRow& row : rows) {
    std::visit([&](auto* target) { Bind(opts, prefix + row.name, target, row.help); }, row.target);
  }
}

}  // namespace deradudo
