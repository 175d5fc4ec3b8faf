#include "engine/policy/framework/ws_policy_rows.h"

namespace redezur {
namespace ws_policy_rows {

namespace {
constexpr VoiceInterruptChoice kKeep = VoiceInterruptChoice::kKeep;
constexpr VoiceInterruptChoice kOff = VoiceInterruptChoice::kOff;
constexpr VoiceInterruptChoice kOn = VoiceInterruptChoice::kOn;
}  // namespace

// tag, Started in mode 2, Initialized with the mode chosen by the
// configuration, identifiers to the canceller, mic / ref success lines,
// ref file only with the local canceller, detector success line, Init's
// "init interaction protocol" line.
const WsPolicyTraits kTapToTalk = {
    "Tap2TalkPolicy", kOff, kOff, true, true, true, false, false, false};
const WsPolicyTraits kTapToTalkOnce = {
    "Tap2TalkOncePolicy", kOff, kOff, true, false, false, false, false, false};
const WsPolicyTraits kPushToTalk = {
    "Push2TalkPolicy", kKeep, kKeep, false, false, true, false, false, true};
const WsPolicyTraits kMixDuplex = {"DuplexPolicy", kOn, kOn, true, true, true, true, false, true};
const WsPolicyTraits kCloudDuplex = {
    "CloudDuplexPolicy", kOn, kOn, true, true, true, true, true, true};
const WsPolicyTraits kFullDuplex = {
    "FullDuplexPolicy", kOn, kOn, true, true, true, true, true, true};
const WsPolicyTraits kKwsDuplex = {
    "KwsDuplexPolicy", kOn, kOn, true, true, true, true, false, true};

}  // namespace ws_policy_rows
}  // namespace redezur
