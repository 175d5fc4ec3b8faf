// Each turn policy's row against the table below, flag by flag: the rows
// choose the dispatch, the dialog-state handling and the gates of a mode.

#include "engine/policy/framework/turn_policy_row.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/policy/modes/cloud_duplex_policy.h"
#include "engine/policy/modes/full_duplex_policy.h"
#include "engine/policy/modes/mix_duplex_policy.h"
#include "engine/policy/modes/push_to_talk_policy.h"
#include "engine/policy/modes/tap_to_talk_once_policy.h"
#include "engine/policy/modes/tap_to_talk_policy.h"

namespace redezur {
namespace {

// Pairs each flag's name with a pointer to its member, so one loop can read them all. The order
// here fixes the order of names in the expected strings below. A flag that is not listed would go
// unnoticed when a row turns it on, so a new flag needs an entry here.
const std::pair<const char*, bool TurnPolicyRow::*> kTurnRowFlags[] = {
    {"hold_back_listening", &TurnPolicyRow::hold_back_listening},
    {"continue_action", &TurnPolicyRow::continue_action},
    {"manual_voice_start", &TurnPolicyRow::manual_voice_start},
    {"manual_voice_end", &TurnPolicyRow::manual_voice_end},
    {"voice_interrupt", &TurnPolicyRow::voice_interrupt},
    {"lock_user_callback", &TurnPolicyRow::lock_user_callback},
    {"continuous_uplink", &TurnPolicyRow::continuous_uplink},
    {"pause_manual_voice_start", &TurnPolicyRow::pause_manual_voice_start},
    {"stop_line_names_event", &TurnPolicyRow::stop_line_names_event},
};

// A chained row is a constant expression: the rows are set before any
// constructor that may read them runs.
constexpr TurnPolicyRow kChainedRow =
    TurnPolicyRow(&Tap2TalkProcessPolicy::kWsRow, "Chained").ContinueAction().StopLineNamesEvent();
static_assert(kChainedRow.continue_action && kChainedRow.stop_line_names_event &&
                  !kChainedRow.hold_back_listening && !kChainedRow.manual_voice_start,
              "each setter turns on its own flag only");

// The first setter stores the choice it is given, while the other two take no argument and switch
// on a bool. As a constexpr object, the whole chain must be computable at compile time.
constexpr WsPolicyTraits kChainedWsRow = WsPolicyTraits("Chained")
                                             .OnStartedProtocolMode2(VoiceInterruptChoice::kOff)
                                             .RefFileOnlyWithLocalAec()
                                             .InitLineInteractionProtocol();
// Checked while compiling, so a setter that touches a neighbouring field breaks the build. Setting
// the started choice to kOff must leave the initialized choice at kKeep.
static_assert(kChainedWsRow.on_started_protocol_mode2 == VoiceInterruptChoice::kOff &&
                  kChainedWsRow.on_initialized_mode_by_user == VoiceInterruptChoice::kKeep &&
                  kChainedWsRow.ref_file_only_with_local_aec &&
                  kChainedWsRow.init_line_interaction_protocol && !kChainedWsRow.update_aec_ids &&
                  !kChainedWsRow.log_mic_file_opened && !kChainedWsRow.log_ref_file_opened &&
                  !kChainedWsRow.log_vad_file_opened,
              "each traits setter sets its own field only");

// The names of the flags the row turns on, in the order of kTurnRowFlags.
std::string TurnRowFlagsOn(const TurnPolicyRow& row) {
  std::string on;
  for (const auto& flag : kTurnRowFlags) {
    // The member access binds tighter than the pointer-to-member operator, so flag.second is
    // fetched first and then applied to the row. A space is added only when a name is already
    // present; a row with no flags gives an empty string.
    if (row.*flag.second) on += on.empty() ? flag.first : std::string(" ") + flag.first;
  }
  return on;
}

TEST(TurnPolicyRowTest, EachModeTurnsOnItsFlagsOnly) {
  // What one mode must provide: its row, the traits that row has to point to, its class name, and
  // its enabled flags as one space-separated string.
  struct Case {
    const TurnPolicyRow* row;
    const WsPolicyTraits* ws;
    const char* class_name;
    const char* flags_on;
  };
  // The flag strings must follow the order of kTurnRowFlags, because they are compared as whole
  // text. A flag that is missing, extra or out of order fails the mode.
  const Case cases[] = {
      {&Tap2TalkProcessPolicy::kRow, &Tap2TalkProcessPolicy::kWsRow, "Tap2TalkProcessPolicy",
       "manual_voice_start"},
      {&Tap2TalkOnceProcessPolicy::kRow, &Tap2TalkOnceProcessPolicy::kWsRow,
       "Tap2TalkOnceProcessPolicy", "hold_back_listening continue_action manual_voice_start"},
      {&Push2TalkProcessPolicy::kRow, &Push2TalkProcessPolicy::kWsRow, "Push2TalkProcessPolicy",
       "stop_line_names_event"},
      {&MixDuplexProcessPolicy::kRow, &MixDuplexProcessPolicy::kWsRow, "MixDuplexProcessPolicy",
       "manual_voice_start manual_voice_end voice_interrupt lock_user_callback continuous_uplink"},
      {&CloudDuplexProcessPolicy::kRow, &CloudDuplexProcessPolicy::kWsRow,
       "CloudDuplexProcessPolicy",
       "manual_voice_start manual_voice_end voice_interrupt lock_user_callback continuous_uplink "
       "pause_manual_voice_start"},
      {&FullDuplexProcessPolicy::kRow, &FullDuplexProcessPolicy::kWsRow, "FullDuplexProcessPolicy",
       "manual_voice_start manual_voice_end voice_interrupt lock_user_callback continuous_uplink "
       "pause_manual_voice_start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    // Compares addresses, not contents: the row must refer to its own mode's traits object, and an
    // equal copy would not do.
    EXPECT_EQ(c.ws, c.row->ws);
    // Stops the test on null, because the next line would compare a string with that pointer,
    // which is undefined for null.
    ASSERT_NE(nullptr, c.row->class_name);
    // One side is made a std::string so that the characters are compared and not the two pointers.
    EXPECT_EQ(std::string(c.class_name), c.row->class_name);
    EXPECT_EQ(c.flags_on, TurnRowFlagsOn(*c.row));
  }
}

}  // namespace
}  // namespace redezur
