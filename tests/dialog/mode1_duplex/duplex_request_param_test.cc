/*
 * Checks the JSON commands that DuplexRequestParam builds, both against hand-written documents and
 * against the simulator's Python checker. The main test walks a table: each case sets parameters
 * on a fresh object, builds one command and compares the text with the expected document once
 * Python has normalised it, so member order and spacing in the table do not matter. Other tests
 * feed the checker broken commands to show that it rejects them, compare each sent command with
 * its log copy, search captured logs for the token and exercise parameters by key. The object
 * keeps the latest request id between calls, so the order of build calls within a test matters.
 */
#include "dialog/mode1_duplex/duplex_request_param.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json_batch.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_test_text.h"

namespace redezur {
namespace {

using testing::CompactJson;
using testing::Lines;
using testing::ParseJsonOrFail;
using testing::PythonNormalizeJson;
using testing::RunSimChecker;

// The tests search for the whole value and for its last sixteen characters separately, so masking
// that hides just the front would be noticed. The golden table spells the value out in its
// expected documents, so both must change together.
const char kToken[] = "tk-SECRET-0123456789abcdef";

// checks_mode1.check over each text: one JSON list of problems a line.
std::vector<std::string> PythonCheck(const std::vector<std::string>& texts) {
  // The script takes the texts as arguments and prints one line for each, so line i answers
  // texts[i]. Callers compare the two counts before they index, because a script that ended early
  // would return fewer lines.
  return Lines(
      RunSimChecker("import json, checks_mode1\n"
                    "for t in sys.argv[1:]:\n"
                    "    sys.stdout.write(json.dumps(checks_mode1.check(t)) + '\\n')\n",
                    texts));
}

// Searches the raw text instead of parsing it, so it finds an id in compact output only: a blank
// after the colon means no match and an empty result. Callers check for a size of 32 to tell a
// found id from none.
std::string RequestIdOf(const std::string& text) {
  // Exactly 32 lower-case hex digits between the quotes; a shorter, longer or upper-case id counts
  // as missing.
  static const std::regex kId("\"request_id\":\"([0-9a-f]{32})\"");
  std::smatch m;
  return std::regex_search(text, m, kId) ? m[1].str() : std::string();
}

// Gives each test a parameter object that already has a token, a platform and a user agent. The
// golden test builds its own objects instead, since it needs a new one for each table row.
class DuplexRequestParamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(param_.setParam("Token", kToken), 0);
    ASSERT_EQ(param_.setParam("Platform", "Linux"), 0);
    ASSERT_EQ(param_.setParam("UserAgent", "redezur-test/1.0"), 0);
  }
  // The assertion leaves this helper only; the calling test is marked as failed but runs on.
  void Extend(const char* name, const std::string& json) {
    ASSERT_EQ(param_.setExtendParam(name, ParseJsonOrFail(json)), 0);
  }

  // Declared before param_, so it is constructed first and destroyed last and is in place for the
  // whole life of the parameter object.
  testing::LogCapture quiet_;
  DuplexRequestParam param_;
};

using Build = std::function<std::string(DuplexRequestParam&)>;

// One row of the golden table: how to prepare the object, which command to build and what must
// come out.
struct GoldenCase {
  const char* label;
  // Runs after Token, Platform and UserAgent have been set, so a row lists just what differs from
  // that, and may override them.
  std::function<void(DuplexRequestParam&)> setup;
  // A general callable and not a member pointer, because one command in the table takes arguments.
  Build build;
  // Written from the command descriptions, in no particular order; @RID@
  // stands for the new request id; empty when the mode has no such command.
  const char* expected;
};

// Turns a builder without arguments into a Build: Op(&DuplexRequestParam::getStopCommand) yields a
// function that returns p.getStopCommand() for the object it is given.
Build Op(std::string (DuplexRequestParam::*op)()) {
  return [op](DuplexRequestParam& p) { return (p.*op)(); };
}

// As a plain function it can be used from the setup lambdas of the table. A failed assertion
// returns from here only, so the key is added to the message to show which setting was refused.
void Set(DuplexRequestParam& p, const char* key, const char* value) {
  ASSERT_EQ(p.setParam(key, value), 0) << key;
}
void Ext(DuplexRequestParam& p, const char* name, const char* json) {
  ASSERT_EQ(p.setExtendParam(name, ParseJsonOrFail(json)), 0) << name;
}
void Rule(DuplexRequestParam& p, const char* json) {
  ASSERT_EQ(p.setExtendRule(ParseJsonOrFail(json)), 0);
}

// The extend example: avatar, Start_agent_chat and Start_extra set, the rule
// lists Start_extra for the payload.
void ExtendExample(DuplexRequestParam& p) {
  // Three rows share this setup to show which command picks up what. Initialize takes avatar
  // alone. Start takes Start_agent_chat under the short name agent_chat, and Start_extra under its
  // full name because the rule lists it. SendHumanSpeech takes none of them and keeps an empty
  // payload.
  Ext(p, "avatar", R"({"look":"round"})");
  Ext(p, "Start_agent_chat", R"({"agent":"a1"})");
  Ext(p, "Start_extra", R"({"e":1})");
  Rule(p, R"({"payload":["Start_extra"]})");
}

// Each expected document may hold one placeholder, since only the first occurrence is replaced. An
// absent payload and an empty one are different results: Stop has no payload member at all, while
// Start without settings has an empty object. New rows need no special member order or line
// breaks.
const GoldenCase kGoldenCases[] = {
    {"InitializeOfANewObject", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getInitializeCommand),
     R"({"payload": {"type": "AudioOnly", "participants": 2, "format": "opus",
                     "sample_rate": 16000, "voice_detection_enabled": true},
         "header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Initialize", "platform": "Linux",
                    "user_agent": "redezur-test/1.0"}})"},
    {"InitializeEveryMember",
     [](DuplexRequestParam& p) {
       // Every value here differs from what a new object sends, so a setting that was ignored
       // would show up. Values go in as text but must come out typed: "3" becomes the number 3 and
       // "8000" the number 8000.
       Set(p, "LoginType", "anonymous");
       Set(p, "SessionId", "sess-7");
       Set(p, "NameSpace", "Custom");
       Set(p, "Type", "AudioAndVideo");
       Set(p, "Participants", "3");
       Set(p, "RoleCode", "teacher");
       Set(p, "Format", "pcm");
       Set(p, "SampleRate", "8000");
       Set(p, "OutboundFormat", "mp3");
       Set(p, "OutboundSampleRate", "24000");
       Set(p, "VoiceDetectionEnabled", "True");  // only "true" is true
       // The two extend values end up in different places: client_info in the header, avatar in
       // the payload.
       Ext(p, "client_info", R"({"os":"linux","n":[1,2]})");
       Ext(p, "avatar", R"({"id":7})");
     },
     Op(&DuplexRequestParam::getInitializeCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "sess-7",
                    "request_id": "@RID@", "namespace": "Custom", "name": "Initialize",
                    "platform": "Linux", "login_type": "anonymous",
                    "user_agent": "redezur-test/1.0", "client_info": {"os": "linux", "n": [1, 2]}},
         "payload": {"type": "AudioAndVideo", "participants": 3, "role_code": "teacher",
                     "format": "pcm", "sample_rate": 8000, "outbound_format": "mp3",
                     "outbound_sample_rate": 24000, "voice_detection_enabled": false,
                     "avatar": {"id": 7}}})"},
    {"InitializeOmitsEmptyFormatAndZeroRates",
     [](DuplexRequestParam& p) {
       // Unusable values drop the member and do not bring the default back: an empty Format leaves
       // no format instead of "opus", "abc" leaves no sample_rate instead of 16000, and "-5"
       // leaves no outbound_sample_rate.
       Set(p, "Format", "");
       Set(p, "SampleRate", "abc");
       Set(p, "OutboundSampleRate", "-5");
       // Covers escaping: a two-byte UTF-8 character, quotes, a backslash and a slash. The
       // expected document can spell the character as an escape, because it is parsed and written
       // again before the comparison.
       Set(p, "UserAgent", "caf\xc3\xa9 \"q\" \\ /");
     },
     Op(&DuplexRequestParam::getInitializeCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Initialize", "platform": "Linux",
                    "user_agent": "caf\u00e9 \"q\" \\ /"},
         "payload": {"type": "AudioOnly", "participants": 2, "voice_detection_enabled": true}})"},
    {"InitializeSpecialExtendNameWins",
     [](DuplexRequestParam& p) {
       // With both forms set, the one prefixed by the command name replaces the plain one and is
       // not merged with it: the result holds "special" and no "plain".
       Ext(p, "client_info", R"({"plain":1})");
       Ext(p, "Initialize_client_info", R"({"special":2})");
       // The prefixed form also works with no plain one beside it, and its value need not be an
       // object: this string is copied as it is.
       Ext(p, "Initialize_avatar", R"("any value is copied")");
     },
     Op(&DuplexRequestParam::getInitializeCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Initialize", "platform": "Linux",
                    "user_agent": "redezur-test/1.0", "client_info": {"special": 2}},
         "payload": {"type": "AudioOnly", "participants": 2, "format": "opus",
                     "sample_rate": 16000, "voice_detection_enabled": true,
                     "avatar": "any value is copied"}})"},
    {"InitializeOfTheExtendExample", ExtendExample, Op(&DuplexRequestParam::getInitializeCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Initialize", "platform": "Linux",
                    "user_agent": "redezur-test/1.0"},
         "payload": {"type": "AudioOnly", "participants": 2, "format": "opus",
                     "sample_rate": 16000, "voice_detection_enabled": true,
                     "avatar": {"look": "round"}}})"},
    {"StartOfANewObject", [](DuplexRequestParam&) {}, Op(&DuplexRequestParam::getStartCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Start", "keep_context": false},
         "payload": {}})"},
    {"StartEveryMember",
     [](DuplexRequestParam& p) {
       // The text "true" must come out as a JSON boolean; without this setting the member is still
       // sent, as false.
       Set(p, "KeepContext", "true");
       Set(p, "Mode", "duplex");
       Set(p, "SdkVersion", "2.0.1");
       Set(p, "SessionId", "sess-9");
       Ext(p, "agent_chat", R"({"x":1})");
       // Start does not use client_info, so this value must leave no trace in the expected
       // document.
       Ext(p, "client_info", R"({"only":"Initialize"})");
     },
     Op(&DuplexRequestParam::getStartCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "sess-9",
                    "request_id": "@RID@", "namespace": "Conversation", "name": "Start",
                    "keep_context": true},
         "payload": {"mode": "duplex", "sdk_version": "2.0.1", "agent_chat": {"x": 1}}})"},
    {"StartOfTheExtendExample", ExtendExample, Op(&DuplexRequestParam::getStartCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Start", "keep_context": false},
         "payload": {"agent_chat": {"agent": "a1"}, "Start_extra": {"e": 1}}})"},
    {"SendHumanSpeechOfTheExtendExample", ExtendExample,
     Op(&DuplexRequestParam::getSendHumanSpeechCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "SendHumanSpeech"},
         "payload": {}})"},
    {"SendHumanSpeechAgentChat",
     [](DuplexRequestParam& p) {
       // The prefix rule again, for another command: the payload must carry "special" and nothing
       // of the plain value.
       Ext(p, "agent_chat", R"({"q":"plain"})");
       Ext(p, "SendHumanSpeech_agent_chat", R"({"q":"special"})");
     },
     Op(&DuplexRequestParam::getSendHumanSpeechCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "SendHumanSpeech"},
         "payload": {"agent_chat": {"q": "special"}}})"},
    {"Stop", [](DuplexRequestParam& p) { Set(p, "SessionId", "sess-2"); },
     Op(&DuplexRequestParam::getStopCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "sess-2",
                    "request_id": "@RID@", "namespace": "Conversation", "name": "Stop"}})"},
    {"StopRuleElementWithATextValueAddsNothing",
     [](DuplexRequestParam& p) {
       // The rule names this parameter and the prefix fits, but its value is text. It is skipped,
       // and no empty payload is left behind either.
       Ext(p, "Stop_x", R"("not an object")");
       Rule(p, R"({"payload":["Stop_x"]})");
     },
     Op(&DuplexRequestParam::getStopCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Stop"}})"},
    {"StopRuleAddsObjectsUnderTheirFullNames",
     [](DuplexRequestParam& p) {
       // Stop has no payload of its own, so the payload in the result exists only because the rule
       // adds this object to it.
       Ext(p, "Stop_x", R"({"k":1})");
       Ext(p, "Stop_h", R"({"v":true})");
       // Listed in the header rule below, but its prefix belongs to Start, so a Stop command must
       // leave it out.
       Ext(p, "Start_h", R"({"z":0})");
       // A parameter that exists with a JSON null is treated like any other value that is not an
       // object: the rule adds nothing for it.
       Ext(p, "Stop_null", "null");
       // Numbers, arrays, objects, other prefixes and missing names add nothing.
       Rule(p, R"({"payload":["Stop_x", 5, true, ["Stop_x"], {"a":"Stop_x"}, "Stop_missing"],
                   "header":["Start_h", "Stop_h", "Stop_null"],
                   "other":"Stop_x"})");
     },
     Op(&DuplexRequestParam::getStopCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Stop", "Stop_h": {"v": true}},
         "payload": {"Stop_x": {"k": 1}}})"},
    {"RuleThatIsNotAnObjectAddsNothing",
     [](DuplexRequestParam& p) {
       Ext(p, "Stop_x", R"({"k":1})");
       // An array is accepted by setExtendRule, which still answers 0; it just has no effect on
       // the command.
       Rule(p, R"(["Stop_x"])");
     },
     Op(&DuplexRequestParam::getStopCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "Stop"}})"},
    {"StopHumanSpeech", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getStopHumanSpeechCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "StopHumanSpeech"}})"},
    {"CancelHumanSpeech", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getCancelHumanSpeechCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "CancelHumanSpeech"}})"},
    {"HumanListeningStarted", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getHumanListeningStartedCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "HumanListeningStarted"}})"},
    {"HumanListeningEnded", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getHumanListeningEndedCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "HumanListeningEnded"}})"},
    {"HumanRequestToSpeakWithoutAction", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getHumanRequestToSpeakCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "HumanRequestToSpeak"},
         "payload": {}})"},
    {"HumanRequestToSpeakWithAction",
     [](DuplexRequestParam& p) { Set(p, "InterruptionAction", "interrupt"); },
     Op(&DuplexRequestParam::getHumanRequestToSpeakCommand),
     R"({"header": {"token": "tk-SECRET-0123456789abcdef", "session_id": "", "request_id": "@RID@",
                    "namespace": "Conversation", "name": "HumanRequestToSpeak"},
         "payload": {"action": "interrupt"}})"},
    {"AvatarStateChangedHasNoToken",
     [](DuplexRequestParam& p) {
       // A token has been set on this object as on the others, yet the expected header has none.
       Set(p, "SessionId", "sess-3");
       // The value is JSON text, so "3" becomes the number 3 and not a string. The states below
       // need inner quotes for the same reason.
       Ext(p, "seq_id", "3");
       Ext(p, "from_state", R"("Listening")");
       Ext(p, "to_state", R"("plain")");
       // Replaces the plain to_state set just before, so the payload shows "Responding".
       Ext(p, "AvatarStateChanged_to_state", R"("Responding")");
     },
     Op(&DuplexRequestParam::getAvatarStateChangedCommand),
     R"({"header": {"session_id": "sess-3", "request_id": "@RID@", "namespace": "Conversation",
                    "name": "AvatarStateChanged"},
         "payload": {"seq_id": 3, "from_state": "Listening", "to_state": "Responding"}})"},
    {"AvatarStateChangedWithoutExtend", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getAvatarStateChangedCommand),
     R"({"header": {"session_id": "", "request_id": "@RID@", "namespace": "Conversation",
                    "name": "AvatarStateChanged"},
         "payload": {}})"},
    {"NoUpdateInfoCommand", [](DuplexRequestParam&) {},
     [](DuplexRequestParam& p) {
       // This command takes two arguments, so Op cannot wrap it and a lambda supplies them. Even
       // with real content the result must be empty.
       return p.getUpdateInfoCommand(ParseJsonOrFail(R"({"a":1})"), "text");
     },
     ""},
    {"NoRequestToRespondCommand", [](DuplexRequestParam& p) { Set(p, "RespondText", "hi"); },
     Op(&DuplexRequestParam::getRequestToRespondCommand), ""},
    {"NoRequestToRespondLogCommand", [](DuplexRequestParam&) {},
     Op(&DuplexRequestParam::getRequestToRespondCommandKeepRequestId), ""},
    {"NoCustomMessageCommand", [](DuplexRequestParam& p) { Set(p, "CustomMessage", R"({"a":1})"); },
     Op(&DuplexRequestParam::getCustomMessageCommand), ""},
    {"NoHeartBeatCommand", [](DuplexRequestParam&) {}, Op(&DuplexRequestParam::getHeartBeatCommand),
     ""},
};

// Works in two passes. The first builds all the commands and puts their request ids into the
// expected documents; the second compares them after the Python helpers have handled the whole
// batch in one call each.
TEST_F(DuplexRequestParamTest, EveryCommandMatchesItsDescriptionAfterIndependentNormalising) {
  std::vector<std::string> actual;
  std::vector<std::string> expected;
  std::vector<std::string> labels;
  for (const auto& c : kGoldenCases) {
    // A new object for each row, so that extend values or rules of one case cannot leak into the
    // next.
    DuplexRequestParam param;
    Set(param, "Token", kToken);
    Set(param, "Platform", "Linux");
    Set(param, "UserAgent", "redezur-test/1.0");
    c.setup(param);
    const std::string text = c.build(param);
    // Rows without a command are settled here and never enter the three vectors. The vectors are
    // therefore shorter than the table, which is why the labels are collected beside the texts
    // instead of being looked up by index in the table.
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(text, "") << c.label;
      continue;
    }
    // The id is new on each build and cannot be written in the table, so it is taken from the
    // actual text and put into the expected one. That alone would accept a missing id, hence the
    // check of its length.
    const std::string id = RequestIdOf(text);
    EXPECT_EQ(id.size(), 32u) << c.label << ": no fresh request id in " << text;
    std::string doc = c.expected;
    const size_t at = doc.find("@RID@");
    // The 5 is the length of the placeholder. Rows may leave it out, and are then compared as they
    // stand.
    if (at != std::string::npos) doc.replace(at, 5, id);
    labels.push_back(c.label);
    actual.push_back(text);
    expected.push_back(doc);
  }
  const std::vector<std::string> normal = PythonNormalizeJson(expected);
  // Stops before the loop would index past the end of a shorter result.
  ASSERT_EQ(normal.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // Compact, members ascending, and exactly one line feed at the end.
    EXPECT_EQ(actual[i], normal[i] + "\n") << labels[i];
  }
  // The simulator's independent checker accepts every text as sent.
  const std::vector<std::string> problems = PythonCheck(actual);
  // The same guard for the checker's answers, which are matched to the texts by position.
  ASSERT_EQ(problems.size(), actual.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(problems[i], "[]") << labels[i];
}

// Shows that the checker can say no. If it answered "[]" to everything, its approval of the golden
// commands would prove nothing.
TEST(DuplexCommandCheckerTest, FlagsCommandsThatBreakTheFormat) {
  const std::string id(32, 'a');
  // The middle members of a header in ascending order, ending in a comma so that "token" can
  // follow. Put after "name", they give the order name, namespace, request_id, session_id, token
  // that a correct command has.
  const std::string head =
      R"("namespace":"Conversation","request_id":")" + id + R"(","session_id":"s",)";
  struct Bad {
    const char* what;
    std::string text;
  };
  // Each text is close to a correct command and departs from it in the way its label says. The
  // closing "\n" stands in an ordinary literal because a raw string would keep the backslash and
  // the letter as two characters. The token-missing case cuts the last character off head, since
  // the trailing comma would otherwise make the JSON invalid.
  const Bad kBad[] = {
      {"no line feed", R"({"header":{"name":"Stop",)" + head + R"("token":"t"}})"},
      {"blanks", R"({"header": {"name":"Stop",)" + head +
                     R"("token":"t"}})"
                     "\n"},
      {"members out of order", R"({"header":{)" + head +
                                   R"("name":"Stop","token":"t"}})"
                                   "\n"},
      {"token missing", R"({"header":{"name":"Stop",)" + head.substr(0, head.size() - 1) + "}}\n"},
      {"upper-case id", R"({"header":{"name":"Stop","namespace":"Conversation","request_id":")" +
                            std::string(32, 'A') +
                            R"(","session_id":"s","token":"t"}})"
                            "\n"},
      {"Stop with a payload", R"({"header":{"name":"Stop",)" + head +
                                  R"("token":"t"},"payload":{}})"
                                  "\n"},
      {"SendHumanSpeech without payload", R"({"header":{"name":"SendHumanSpeech",)" + head +
                                              R"("token":"t"}})"
                                              "\n"},
      {"AvatarStateChanged with a token", R"({"header":{"name":"AvatarStateChanged",)" + head +
                                              R"("token":"t"},"payload":{}})"
                                              "\n"},
      {"keep_context not a boolean", R"({"header":{"keep_context":"false","name":"Start",)" + head +
                                         R"("token":"t"},"payload":{}})"
                                         "\n"},
      {"unknown command", R"({"header":{"name":"Bogus",)" + head +
                              R"("token":"t"}})"
                              "\n"},
  };
  std::vector<std::string> texts;
  for (const auto& b : kBad) texts.push_back(b.text);
  const std::vector<std::string> problems = PythonCheck(texts);
  ASSERT_EQ(problems.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Any reported problem is enough; which one the checker names is not compared.
    EXPECT_NE(problems[i], "[]") << kBad[i].what << ": " << texts[i];
  }
}

// Ties a builder that makes a new request id to its partner, which repeats the last id and masks
// the token for logging.
struct PairCase {
  const char* name;
  std::string (DuplexRequestParam::*send)();
  std::string (DuplexRequestParam::*keep)();
  // Whether the sent header carries a token; decides if the two texts differ at all.
  bool has_token;
};

// Lists the commands that this mode really builds. Those that return an empty string do not belong
// here, because the test asks each entry for a 32-digit id.
const PairCase kPairs[] = {
    {"Initialize", &DuplexRequestParam::getInitializeCommand,
     &DuplexRequestParam::getInitializeCommandKeepRequestId, true},
    {"Start", &DuplexRequestParam::getStartCommand,
     &DuplexRequestParam::getStartCommandKeepRequestId, true},
    {"Stop", &DuplexRequestParam::getStopCommand, &DuplexRequestParam::getStopCommandKeepRequestId,
     true},
    {"SendHumanSpeech", &DuplexRequestParam::getSendHumanSpeechCommand,
     &DuplexRequestParam::getSendHumanSpeechCommandKeepRequestId, true},
    {"StopHumanSpeech", &DuplexRequestParam::getStopHumanSpeechCommand,
     &DuplexRequestParam::getStopHumanSpeechCommandKeepRequestId, true},
    {"CancelHumanSpeech", &DuplexRequestParam::getCancelHumanSpeechCommand,
     &DuplexRequestParam::getCancelHumanSpeechCommandKeepRequestId, true},
    {"HumanRequestToSpeak", &DuplexRequestParam::getHumanRequestToSpeakCommand,
     &DuplexRequestParam::getHumanRequestToSpeakCommandKeepRequestId, true},
    {"HumanListeningStarted", &DuplexRequestParam::getHumanListeningStartedCommand,
     &DuplexRequestParam::getHumanListeningStartedCommandKeepRequestId, true},
    {"HumanListeningEnded", &DuplexRequestParam::getHumanListeningEndedCommand,
     &DuplexRequestParam::getHumanListeningEndedCommandKeepRequestId, true},
    {"AvatarStateChanged", &DuplexRequestParam::getAvatarStateChangedCommand,
     &DuplexRequestParam::getAvatarStateChangedCommandKeepRequestId, false},
};

// For each command, sends twice and then takes log copies, checking the ids, the masking and
// finally the whole content.
TEST_F(DuplexRequestParamTest, SendsRenewTheRequestIdAndLogCopiesKeepItWithTheTokenMasked) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  param_.setParam("SessionId", "sess-5");
  // Start and SendHumanSpeech put this into their payload, so the comparison of sent text and log
  // copy also covers extend values.
  Extend("agent_chat", R"({"x":1})");
  for (const auto& c : kPairs) {
    SCOPED_TRACE(c.name);
    // Two sends in a row show that the id is renewed each time. They also make the later check
    // sharper: the log copy must carry the second id, not just some earlier one.
    const std::string first = (param_.*c.send)();
    const std::string second = (param_.*c.send)();
    const std::string id1 = RequestIdOf(first);
    const std::string id2 = RequestIdOf(second);
    ASSERT_EQ(id1.size(), 32u) << first;
    ASSERT_EQ(id2.size(), 32u) << second;
    EXPECT_NE(id1, id2);

    const std::string log_copy = (param_.*c.keep)();
    EXPECT_EQ(RequestIdOf(log_copy), id2) << "the log copy shows the id that was sent";
    // Taken again, because a copy that renewed the id after building its text would pass the first
    // check and fail this one.
    EXPECT_EQ(RequestIdOf((param_.*c.keep)()), id2) << "the log copy renews nothing";
    EXPECT_EQ(log_copy.find(kToken), std::string::npos) << log_copy;
    // Catches a mask that hides only the beginning of the token.
    EXPECT_EQ(log_copy.find("0123456789abcdef"), std::string::npos) << log_copy;

    Json::Value sent_doc = ParseJsonOrFail(second);
    Json::Value log_doc = ParseJsonOrFail(log_copy);
    EXPECT_EQ(sent_doc["header"].isMember("token"), c.has_token);
    if (c.has_token) {
      EXPECT_EQ(sent_doc["header"]["token"].asString(), kToken);
      ASSERT_TRUE(log_doc["header"]["token"].isString());
      // The member stays in the log copy as a string, but with a different value.
      EXPECT_NE(log_doc["header"]["token"].asString(), kToken);
      // The token is the one difference allowed. Copying the masked value over removes it, so the
      // documents can then be compared as a whole, without a list of members.
      sent_doc["header"]["token"] = log_doc["header"]["token"];
    }
    // Apart from the token, exactly the text that was sent.
    EXPECT_EQ(CompactJson(sent_doc), CompactJson(log_doc));
    // Parsing ignores white space after the document, so the line feed has to be checked on the
    // text itself.
    EXPECT_EQ(log_copy.back(), '\n');
  }
}

// Looks at what the object writes to the log while it is set up and used, as opposed to the log
// copies it returns.
TEST_F(DuplexRequestParamTest, NothingTheObjectLogsShowsTheTokenWhole) {
  // Detailed lines have to get through, since the expected build messages below are looked for and
  // the search for the token should cover as much output as possible.
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  // Starts before the local object exists, so that the line logged for setting the token is
  // searched as well.
  testing::LogCapture capture;
  DuplexRequestParam param;
  param.setParam("Token", kToken);
  param.setExtendParam("Initialize_client_info", ParseJsonOrFail(R"({"a":1})"));
  param.setExtendRule(ParseJsonOrFail(R"({"payload":["Initialize_x"]})"));
  for (const auto& c : kPairs) {
    (param.*c.send)();
    (param.*c.keep)();
  }
  // Finding no token would also be true of an empty capture. The lines that must be present
  // further down rule that out.
  EXPECT_FALSE(capture.Contains(kToken));
  EXPECT_FALSE(capture.Contains("0123456789abcdef"));
  // The lines the mode writes while it builds.
  EXPECT_TRUE(capture.Contains(R"(set extend param Initialize_client_info : {"a":1}.)"));
  // Extend values and rules are logged in full as compact JSON, unlike the token.
  EXPECT_TRUE(capture.Contains(R"(set extend rule {"payload":["Initialize_x"]}.)"));
  EXPECT_TRUE(capture.Contains("add special key:Initialize_client_info"));
  EXPECT_TRUE(capture.Contains("now add json about (payload) in addAllCustomParams"));
}

// Covers setting and reading by key, the map for unknown keys, the defaults and the replacement of
// extend values.
TEST_F(DuplexRequestParamTest, ParametersByKey) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  EXPECT_EQ(param_.protocolMode(), 1);
  // A null value is refused with -1. The format must be unaffected, which shows further down where
  // it still reads "opus".
  EXPECT_EQ(param_.setParam("Format", nullptr), -1);
  // An unknown key is not an error: it answers 0, is kept in the custom map and leaves a note in
  // the log.
  EXPECT_EQ(param_.setParam("NotAKey", "v1"), 0);
  EXPECT_TRUE(capture.Contains("NotAKey is invalid, but it will add to custom"));
  ASSERT_EQ(param_.customParams().count("NotAKey"), 1u);
  EXPECT_EQ(param_.customParams().at("NotAKey"), "v1");
  // Known keys change the commands and stay out of the custom map.
  EXPECT_EQ(param_.setParam("Mode", "m"), 0);
  EXPECT_EQ(param_.customParams().count("Mode"), 0u);
  // Reads the value back through a built command, the way a known key becomes visible in this
  // mode.
  EXPECT_EQ(ParseJsonOrFail(param_.getStartCommand())["payload"]["mode"].asString(), "m");

  // Nothing is read back in this mode, not even the task id or the format.
  capture.Clear();
  // Each lookup must answer empty and still be logged. NotAKey is included because it does sit in
  // the custom map at this point, and even so is not returned.
  for (const char* key : {"Format", "TaskId", "Token", "NotAKey"}) {
    EXPECT_EQ(param_.getParam(key), "") << key;
    EXPECT_TRUE(capture.Contains(std::string("getParam ") + key));
  }
  // The qualified name bypasses the override and calls the base class directly, which does return
  // the stored values. None of the keys read here was set successfully, so these are the defaults
  // of a new object.
  EXPECT_EQ(param_.IOrvRequestParam::getParam("Format"), "opus");
  EXPECT_EQ(param_.IOrvRequestParam::getParam("SampleRate"), "16000");
  EXPECT_EQ(param_.IOrvRequestParam::getParam("NameSpace"), "Conversation");
  EXPECT_EQ(param_.IOrvRequestParam::getParam("InterruptionAction"), "");
  // The task id has 32 characters although no test line sets one.
  EXPECT_EQ(param_.IOrvRequestParam::getParam("TaskId").size(), 32u);

  // An extend parameter set again replaces the earlier value; the stored
  // value is a copy.
  Json::Value chat = ParseJsonOrFail(R"({"v":1})");
  param_.setExtendParam("agent_chat", chat);
  // Changes the caller's object after it was handed over; the next Start command must still show
  // 1.
  chat["v"] = 9;
  EXPECT_EQ(ParseJsonOrFail(param_.getStartCommand())["payload"]["agent_chat"]["v"].asInt(), 1);
  param_.setExtendParam("agent_chat", ParseJsonOrFail(R"({"v":2})"));
  EXPECT_EQ(ParseJsonOrFail(param_.getStartCommand())["payload"]["agent_chat"]["v"].asInt(), 2);
}

}  // namespace
}  // namespace redezur
