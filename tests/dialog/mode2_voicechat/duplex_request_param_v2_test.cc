/*
 * Checks the command texts that DuplexRequestParamV2 builds for a voice-chat dialog, byte for
 * byte, together with the stored values they are made from. A table pairs a setup and a build call
 * with an expected JSON text; one test runs it, puts the freshly drawn ids into the expected texts
 * and compares once a Python pass has brought those to one form. The same builders are then held
 * against the simulator's own checker, so the sending and receiving sides agree. The other tests
 * cover how long ids live, defaults, unknown keys, extend parameters and their rule, log lines and
 * the masking of keys. Assertions on log text need the capture in place before the call that logs.
 */
#include "dialog/mode2_voicechat/duplex_request_param_v2.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json_batch.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_test_text.h"

namespace redezur {
namespace {

using testing::IsHex32;
using testing::ParseJson;
using testing::PythonNormalizeJson;
using testing::ReplaceAll;

using Param = DuplexRequestParamV2;

// The same value is spelled out again in FULL_HEADER and in several expected texts, because
// literal concatenation cannot take it from a constant. Change them together, or the rows with an
// appkey fail.
constexpr const char* kAppKey = "AK-0123456789abcdef";

// Values shared by most cases: every string parameter a command reads, and
// extend parameters for each member the extend step looks up.
void SetUpFull(Param& p) {
  p.setParam("Appkey", kAppKey);
  p.setParam("DialogId", "d-1");
  p.setParam("UserAgent", "ua/1");
  p.setParam("DeviceId", "dev-9");
  p.setParam("SdkVersion", "2.0.1");
  p.setParam("Mode", "push2talk");
  // Clearly not a 32-digit hex string, so an id that was kept can be told from one that was drawn.
  p.setParam("TaskId", "task-fixed");
  // Start prefers the entry with its own prefix: {"x":"A"} ends up as dialog_attributes and the
  // plain entry's {"x":"B"} stays unused. The differing values show which one was taken; a later
  // row sets only the plain entry and gets "B".
  p.setExtendParam("Start_dialog_attributes", ParseJson(R"({"x":"A"})"));
  p.setExtendParam("dialog_attributes", ParseJson(R"({"x":"B"})"));
  p.setExtendParam("advanced_attributes", ParseJson("[1,2]"));
  p.setExtendParam("client_info", Json::Value("ci"));
  p.setExtendParam("extra_info", ParseJson(R"({"e":1})"));
  // SendSpeech takes this entry, so its context is {"c":true}, while StopSpeech and UpdateInfo
  // have no entry with their prefix and fall back to the plain one below.
  p.setExtendParam("SendSpeech_context", ParseJson(R"({"c":true})"));
  // A null that was set still counts as set here: StopSpeech and UpdateInfo write "context":null.
  // With nothing set, as in the bare rows, the member is missing altogether.
  p.setExtendParam("context", Json::Value());
  // Wins over the plain extra_info for UpdateInfo alone; SendSpeech and StopSpeech still carry
  // {"e":1}.
  p.setExtendParam("UpdateInfo_extra_info", Json::Value("u"));
}

// Fixes just the task id, so that the header can be predicted; the namespace and Start's type then
// come from the class's defaults.
void SetUpBare(Param& p) { p.setParam("TaskId", "task-fixed"); }

// One row of the table: setup fills a new object, build makes one command from it, and the result
// is held against expected. The label appears in the failure trace.
struct GoldenCase {
  const char* label;
  std::function<void(Param&)> setup;
  // Takes a mutable reference because building can change the object: getStartCommand stores a new
  // task id.
  std::function<std::string(Param&)> build;
  // Written from the command descriptions; $MID stands for the fresh
  // message id, $NEWTID for a freshly drawn task id. Empty: no command.
  std::string expected;
};

// NAME is joined to its neighbours by literal concatenation, so it has to be a string literal; a
// variable does not compile. The macro yields the "header" member without the outer braces, which
// lets a row put a payload behind it.
#define FULL_HEADER(NAME)                                                                     \
  R"("header":{"namespace":"VoiceChat","name":")" NAME R"(","appkey":"AK-0123456789abcdef",)" \
  R"("message_id":"$MID","task_id":"task-fixed"})"
// SetUpBare sets no Appkey, and the header then has no appkey member at all, rather than an empty
// one.
#define BARE_HEADER(NAME)                                                          \
  R"("header":{"namespace":"VoiceChat","name":")" NAME R"(","message_id":"$MID",)" \
  R"("task_id":"task-fixed"})"

// A row can be added at any place, as each one works on an object of its own and leaves nothing
// behind for the next.
std::vector<GoldenCase> GoldenCases() {
  // Returns a setup that runs SetUpFull first and more after it, so a row can add to or override
  // the shared values. more is captured by copy because the returned function is called after this
  // one has ended. The default nullptr gives an empty std::function, which tests false and is
  // skipped.
  auto full = [](const std::function<void(Param&)>& more = nullptr) {
    return [more](Param& p) {
      SetUpFull(p);
      if (more) more(p);
    };
  };
  // Same scheme on the bare values. Rows also use it to blank a default, and the members differ in
  // what that does: an empty Type drops the member, an empty NameSpace is still written as "", and
  // an empty TaskId is left out.
  auto bare = [](const std::function<void(Param&)>& more = nullptr) {
    return [more](Param& p) {
      SetUpBare(p);
      if (more) more(p);
    };
  };
  // Sets a rule and the extend parameters it may name. The rule maps a top-level member to a list
  // of names, and a name counts for a command if it starts with the command's name and an
  // underscore. So {"payload":["Stop_reason"]} with Stop_reason set to "S" gives Stop the payload
  // {"reason":"S"}, while Start ignores it.
  auto rule = [](const char* rule_text, std::vector<std::pair<const char*, const char*>> ext) {
    // The rule text and the pairs are captured as bare pointers, so rows must pass string literals
    // or other text that lives as long as the table.
    return [rule_text, ext](Param& p) {
      SetUpBare(p);
      p.setExtendRule(ParseJson(rule_text));
      // The values are JSON texts, hence the inner quotes in R"("S")" for a string. The text null
      // gives a null value, which the rule step skips, unlike the fixed context member, where a
      // null is written out.
      for (const auto& e : ext) p.setExtendParam(e.first, ParseJson(e.second));
    };
  };
  // SetUpFull never sets the type: AudioOnly is the class's default. extra_info and context are
  // set as extend parameters but do not belong to Start, so they must not show up here.
  const char* kFullStartPayload =
      R"("payload":{"dialog_id":"d-1","user_agent":"ua/1","device_id":"dev-9",)"
      R"("sdk_version":"2.0.1","type":"AudioOnly","mode":"push2talk",)"
      R"("dialog_attributes":{"x":"A"},"advanced_attributes":[1,2],"client_info":"ci"})";
  // Serves three rows, as cancelling human speech builds the same StopSpeech command as stopping
  // it.
  const char* kStopSpeechPayload =
      R"("payload":{"dialog_id":"d-1","extra_info":{"e":1},"context":null})";
  // getStartCommand is the one builder here that draws a new task id, so Stop, SendSpeech and the
  // like match their KeepRequestId twins but for the message id. Cancel is different: its twin
  // builds no command and returns an empty string. The rows for listening, UpdateInfo and the
  // custom message pin down that the rule is not applied to them; a change that applies it has to
  // change those rows too.
  return {
      // Every command with every member.
      {"start renews task id", full(), [](Param& p) { return p.getStartCommand(); },
       std::string(R"({"header":{"namespace":"VoiceChat","name":"Start",)"
                   R"("appkey":"AK-0123456789abcdef","message_id":"$MID","task_id":"$NEWTID"},)") +
           kFullStartPayload + "}"},
      {"start keeps task id", full(), [](Param& p) { return p.getStartCommandKeepRequestId(); },
       std::string("{" FULL_HEADER("Start") ",") + kFullStartPayload + "}"},
      {"stop has only a header", full(), [](Param& p) { return p.getStopCommand(); },
       "{" FULL_HEADER("Stop") "}"},
      {"stop keep", full(), [](Param& p) { return p.getStopCommandKeepRequestId(); },
       "{" FULL_HEADER("Stop") "}"},
      {"send speech", full(), [](Param& p) { return p.getSendHumanSpeechCommand(); },
       "{" FULL_HEADER(
           "SendSpeech") R"(,"payload":{"dialog_id":"d-1","extra_info":{"e":1},"context":{"c":true}}})"},
      {"send speech keep", full(),
       [](Param& p) { return p.getSendHumanSpeechCommandKeepRequestId(); },
       "{" FULL_HEADER(
           "SendSpeech") R"(,"payload":{"dialog_id":"d-1","extra_info":{"e":1},"context":{"c":true}}})"},
      {"stop speech", full(), [](Param& p) { return p.getStopHumanSpeechCommand(); },
       std::string("{" FULL_HEADER("StopSpeech") ",") + kStopSpeechPayload + "}"},
      {"stop speech keep", full(),
       [](Param& p) { return p.getStopHumanSpeechCommandKeepRequestId(); },
       std::string("{" FULL_HEADER("StopSpeech") ",") + kStopSpeechPayload + "}"},
      {"cancel speech is stop speech", full(),
       [](Param& p) { return p.getCancelHumanSpeechCommand(); },
       std::string("{" FULL_HEADER("StopSpeech") ",") + kStopSpeechPayload + "}"},
      {"request to speak", full(), [](Param& p) { return p.getHumanRequestToSpeakCommand(); },
       "{" FULL_HEADER("RequestToSpeak") R"(,"payload":{"dialog_id":"d-1"}})"},
      {"request to speak keep", full(),
       [](Param& p) { return p.getHumanRequestToSpeakCommandKeepRequestId(); },
       "{" FULL_HEADER("RequestToSpeak") R"(,"payload":{"dialog_id":"d-1"}})"},
      {"listening started", full(), [](Param& p) { return p.getHumanListeningStartedCommand(); },
       "{" FULL_HEADER("LocalRespondingStarted") R"(,"payload":{"dialog_id":"d-1"}})"},
      {"listening started keep", full(),
       [](Param& p) { return p.getHumanListeningStartedCommandKeepRequestId(); },
       "{" FULL_HEADER("LocalRespondingStarted") R"(,"payload":{"dialog_id":"d-1"}})"},
      {"listening ended", full(), [](Param& p) { return p.getHumanListeningEndedCommand(); },
       "{" FULL_HEADER("LocalRespondingEnded") R"(,"payload":{"dialog_id":"d-1"}})"},
      {"listening ended keep", full(),
       [](Param& p) { return p.getHumanListeningEndedCommandKeepRequestId(); },
       "{" FULL_HEADER("LocalRespondingEnded") R"(,"payload":{"dialog_id":"d-1"}})"},
      {"update info: attributes in the header", full(),
       [](Param& p) { return p.getUpdateInfoCommand(ParseJson(R"({"volume":[3]})"), "ignored"); },
       R"({"header":{"namespace":"VoiceChat","name":"UpdateInfo","appkey":"AK-0123456789abcdef",)"
       R"("message_id":"$MID","task_id":"task-fixed","attributes":{"volume":[3]}},)"
       R"("payload":{"dialog_id":"d-1","extra_info":"u","context":null}})"},
      {"request to respond: type and text", full([](Param& p) {
         // ExtraInfo stays unset as a string parameter, so the payload has no extra_info, even
         // though SetUpFull sets an extend parameter of that name.
         p.setParam("RespondType", "transcript");
         p.setParam("RespondText", "hi");
       }),
       [](Param& p) { return p.getRequestToRespondCommand(); },
       "{" FULL_HEADER(
           "RequestToRespond") R"(,"payload":{"type":"transcript","text":"hi","dialog_id":"d-1"}})"},
      {"request to respond: extra info as a string", full([](Param& p) {
         // Goes out as a string and not as an object: {"k":1} is written with its quotes escaped.
         p.setParam("ExtraInfo", R"({"k":1})");
         // Set to show that it has no effect here: the payload is still built from the single
         // values, where getRequestToRespondCommand in the next row sends the given object
         // instead.
         p.setParam("RequestToRespondParams", R"({"ignored":true})");
       }),
       [](Param& p) { return p.getRequestToRespondCommandKeepRequestId(); },
       "{" FULL_HEADER("RequestToRespond") R"(,"payload":{"type":"","text":"",)"
                                           R"("extra_info":"{\"k\":1}","dialog_id":"d-1"}})"},
      {"request to respond: params taken as they are", full([](Param& p) {
         // Loses against the object below, whose type is "prompt". That object becomes the whole
         // payload, so dialog_id is not added either, although it is set.
         p.setParam("RespondType", "transcript");
         p.setParam("RequestToRespondParams", R"({"type":"prompt","n":[1]})");
       }),
       [](Param& p) { return p.getRequestToRespondCommand(); },
       "{" FULL_HEADER("RequestToRespond") R"(,"payload":{"type":"prompt","n":[1]}})"},
      {"request to respond: params that do not parse", full([](Param& p) {
         p.setParam("RespondType", "transcript");
         // Broken JSON does not make the command fail. It falls back to the payload built from
         // single values, with an empty text because RespondText is unset.
         p.setParam("RequestToRespondParams", "{oops");
       }),
       [](Param& p) { return p.getRequestToRespondCommand(); },
       "{" FULL_HEADER(
           "RequestToRespond") R"(,"payload":{"type":"transcript","text":"","dialog_id":"d-1"}})"},
      {"custom message keeps name and namespace", full([](Param& p) {
         // Of the header, name, namespace and extra survive, while the three "old" values are
         // replaced by the object's own. Only header and payload are carried over from the top
         // level, so dropped disappears, and the payload gains the dialog id. The next rows show
         // the gaps being filled: a header that is missing or no object is replaced by one with
         // the default namespace and no name.
         p.setParam("CustomMessage",
                    R"({"header":{"name":"X","namespace":"Y","appkey":"old","message_id":"old",)"
                    R"("task_id":"old","extra":1},"payload":{"a":1},"dropped":true})");
       }),
       [](Param& p) { return p.getCustomMessageCommand(); },
       R"({"header":{"name":"X","namespace":"Y","appkey":"AK-0123456789abcdef",)"
       R"("message_id":"$MID","task_id":"task-fixed","extra":1},"payload":{"a":1,"dialog_id":"d-1"}})"},
      {"custom message without header or payload",
       full([](Param& p) { p.setParam("CustomMessage", R"({"other":1})"); }),
       [](Param& p) { return p.getCustomMessageCommand(); },
       R"({"header":{"namespace":"VoiceChat","appkey":"AK-0123456789abcdef",)"
       R"("message_id":"$MID","task_id":"task-fixed"},"payload":{"dialog_id":"d-1"}})"},
      {"custom message with a header that is no object",
       full([](Param& p) { p.setParam("CustomMessage", R"({"header":"h","payload":{"a":1}})"); }),
       [](Param& p) { return p.getCustomMessageCommand(); },
       R"({"header":{"namespace":"VoiceChat","appkey":"AK-0123456789abcdef",)"
       R"("message_id":"$MID","task_id":"task-fixed"},"payload":{"a":1,"dialog_id":"d-1"}})"},
      {"custom message that does not parse",
       full([](Param& p) { p.setParam("CustomMessage", "{nope"); }),
       [](Param& p) { return p.getCustomMessageCommand(); }, ""},
      {"custom message with text after the document",
       full([](Param& p) { p.setParam("CustomMessage", R"({"payload":{}} trailing)"); }),
       [](Param& p) { return p.getCustomMessageCommand(); }, ""},
      {"request to respond: params with text after the document", full([](Param& p) {
         p.setParam("RespondText", "t");
         // The first part alone is valid JSON, but the text behind it makes the whole value count
         // as not parsed, so the payload falls back to an empty type and the text "t". The custom
         // message is as strict but has no fallback: it gives an empty string.
         p.setParam("RequestToRespondParams", R"({"type":"prompt"} {"x":1})");
       }),
       [](Param& p) { return p.getRequestToRespondCommand(); },
       "{" FULL_HEADER(
           "RequestToRespond") R"(,"payload":{"type":"","text":"t","dialog_id":"d-1"}})"},
      {"custom message that is no object",
       full([](Param& p) { p.setParam("CustomMessage", "[1,2]"); }),
       [](Param& p) { return p.getCustomMessageCommand(); }, ""},
      {"no initialize", full(), [](Param& p) { return p.getInitializeCommand(); }, ""},
      {"no initialize keep", full(), [](Param& p) { return p.getInitializeCommandKeepRequestId(); },
       ""},
      {"no cancel keep", full(),
       [](Param& p) { return p.getCancelHumanSpeechCommandKeepRequestId(); }, ""},
      {"no avatar state", full(), [](Param& p) { return p.getAvatarStateChangedCommand(); }, ""},
      {"no avatar state keep", full(),
       [](Param& p) { return p.getAvatarStateChangedCommandKeepRequestId(); }, ""},
      {"no heart beat", full(), [](Param& p) { return p.getHeartBeatCommand(); }, ""},

      // Nothing set: what stays out of the texts.
      {"bare start", bare(), [](Param& p) { return p.getStartCommandKeepRequestId(); },
       "{" BARE_HEADER("Start") R"(,"payload":{"type":"AudioOnly"}})"},
      {"bare start without type", bare([](Param& p) { p.setParam("Type", ""); }),
       [](Param& p) { return p.getStartCommandKeepRequestId(); },
       "{" BARE_HEADER("Start") R"(,"payload":{}})"},
      {"bare request to speak", bare(), [](Param& p) { return p.getHumanRequestToSpeakCommand(); },
       "{" BARE_HEADER("RequestToSpeak") R"(,"payload":{}})"},
      {"bare send speech", bare(), [](Param& p) { return p.getSendHumanSpeechCommand(); },
       "{" BARE_HEADER("SendSpeech") R"(,"payload":{}})"},
      {"bare request to respond", bare(), [](Param& p) { return p.getRequestToRespondCommand(); },
       "{" BARE_HEADER("RequestToRespond") R"(,"payload":{"type":"","text":""}})"},
      {"empty namespace is still written", bare([](Param& p) { p.setParam("NameSpace", ""); }),
       [](Param& p) { return p.getStopCommand(); },
       R"({"header":{"namespace":"","name":"Stop","message_id":"$MID","task_id":"task-fixed"}})"},
      {"empty task id is left out", bare([](Param& p) { p.setParam("TaskId", ""); }),
       [](Param& p) { return p.getStopCommand(); },
       R"({"header":{"namespace":"VoiceChat","name":"Stop","message_id":"$MID"}})"},
      {"custom message without dialog id",
       bare([](Param& p) { p.setParam("CustomMessage", R"({"payload":{"a":1}})"); }),
       [](Param& p) { return p.getCustomMessageCommand(); },
       R"({"header":{"namespace":"VoiceChat","message_id":"$MID","task_id":"task-fixed"},)"
       R"("payload":{"a":1}})"},
      {"plain dialog attributes when no special one",
       bare([](Param& p) { p.setExtendParam("dialog_attributes", ParseJson(R"({"x":"B"})")); }),
       [](Param& p) { return p.getStartCommandKeepRequestId(); },
       "{" BARE_HEADER(
           "Start") R"(,"payload":{"type":"AudioOnly","dialog_attributes":{"x":"B"}}})"},

      // Custom parameters by rule.
      {"rule adds to a header-only stop",
       rule(R"({"payload":["Stop_reason"]})", {{"Stop_reason", R"("S")"}}),
       [](Param& p) { return p.getStopCommand(); },
       "{" BARE_HEADER("Stop") R"(,"payload":{"reason":"S"}})"},
      {"rule without the named parameter", rule(R"({"payload":["Stop_reason"]})", {}),
       [](Param& p) { return p.getStopCommand(); }, "{" BARE_HEADER("Stop") "}"},
      {"rule value that is not an array",
       rule(R"({"payload":"Stop_reason"})", {{"Stop_reason", R"("S")"}}),
       [](Param& p) { return p.getStopCommand(); }, "{" BARE_HEADER("Stop") "}"},
      {"rule that is not an object", rule(R"(["Stop_reason"])", {{"Stop_reason", R"("S")"}}),
       [](Param& p) { return p.getStopCommand(); }, "{" BARE_HEADER("Stop") "}"},
      {"rule takes only this command's names, any non-null value",
       rule(R"({"payload":["Start_foo","SendSpeech_bar","foo","Start_nul",7,"Start_arr"]})",
            {{"Start_foo", "5"},
             {"SendSpeech_bar", "6"},
             {"foo", "7"},
             {"Start_nul", "null"},
             {"Start_arr", "[true]"}}),
       [](Param& p) { return p.getStartCommandKeepRequestId(); },
       "{" BARE_HEADER("Start") R"(,"payload":{"type":"AudioOnly","foo":5,"arr":[true]}})"},
      {"rule merges into the header",
       rule(R"({"header":["Stop_trace"]})", {{"Stop_trace", R"({"id":"t"})"}}),
       [](Param& p) { return p.getStopCommand(); },
       R"({"header":{"namespace":"VoiceChat","name":"Stop","message_id":"$MID",)"
       R"("task_id":"task-fixed","trace":{"id":"t"}}})"},
      {"rule makes a new top-level member", rule(R"({"extra":["Stop_a"]})", {{"Stop_a", "1"}}),
       [](Param& p) { return p.getStopCommand(); }, "{" BARE_HEADER("Stop") R"(,"extra":{"a":1}})"},
      {"rule on send speech", rule(R"({"payload":["SendSpeech_k"]})", {{"SendSpeech_k", R"("s")"}}),
       [](Param& p) { return p.getSendHumanSpeechCommand(); },
       "{" BARE_HEADER("SendSpeech") R"(,"payload":{"k":"s"}})"},
      {"rule on stop speech", rule(R"({"payload":["StopSpeech_k"]})", {{"StopSpeech_k", R"("s")"}}),
       [](Param& p) { return p.getCancelHumanSpeechCommand(); },
       "{" BARE_HEADER("StopSpeech") R"(,"payload":{"k":"s"}})"},
      {"rule on request to speak",
       rule(R"({"payload":["RequestToSpeak_k"]})", {{"RequestToSpeak_k", R"("s")"}}),
       [](Param& p) { return p.getHumanRequestToSpeakCommand(); },
       "{" BARE_HEADER("RequestToSpeak") R"(,"payload":{"k":"s"}})"},
      {"rule on request to respond",
       rule(R"({"payload":["RequestToRespond_k"]})", {{"RequestToRespond_k", R"("s")"}}),
       [](Param& p) { return p.getRequestToRespondCommand(); },
       "{" BARE_HEADER("RequestToRespond") R"(,"payload":{"type":"","text":"","k":"s"}})"},
      {"no rule on listening started",
       rule(R"({"payload":["LocalRespondingStarted_k"]})", {{"LocalRespondingStarted_k", "1"}}),
       [](Param& p) { return p.getHumanListeningStartedCommand(); },
       "{" BARE_HEADER("LocalRespondingStarted") R"(,"payload":{}})"},
      {"no rule on listening ended",
       rule(R"({"payload":["LocalRespondingEnded_k"]})", {{"LocalRespondingEnded_k", "1"}}),
       [](Param& p) { return p.getHumanListeningEndedCommand(); },
       "{" BARE_HEADER("LocalRespondingEnded") R"(,"payload":{}})"},
      {"no rule on update info", rule(R"({"payload":["UpdateInfo_k"]})", {{"UpdateInfo_k", "1"}}),
       [](Param& p) { return p.getUpdateInfoCommand(Json::Value(), ""); },
       R"({"header":{"namespace":"VoiceChat","name":"UpdateInfo","message_id":"$MID",)"
       R"("task_id":"task-fixed","attributes":null},"payload":{}})"},
      {"no rule on the custom message",
       [](Param& p) {
         // Written out rather than made with rule(), because CustomMessage has to be set as well.
         SetUpBare(p);
         // The custom message has no command name of its own, so an empty name and the underscore
         // would give the prefix "_". With _k in both the rule and the parameters, a rule step run
         // here would put "k":1 into the payload.
         p.setExtendRule(ParseJson(R"({"payload":["_k"]})"));
         p.setExtendParam("_k", Json::Value(1));
         p.setParam("CustomMessage", R"({"payload":{}})");
       },
       [](Param& p) { return p.getCustomMessageCommand(); },
       R"({"header":{"namespace":"VoiceChat","message_id":"$MID","task_id":"task-fixed"},)"
       R"("payload":{}})"},
  };
}

// Works in two passes so that the Python step is called once for the whole table: the first builds
// the texts and completes the expected ones, the second compares. cases, actual, expected and
// normalized share one index, so each row has to add exactly one entry to actual and to expected.
TEST(DuplexRequestParamV2Test, EveryCommandMatchesItsDescription) {
  testing::LogCapture quiet;  // keeps the expected error lines off stderr
  const std::vector<GoldenCase> cases = GoldenCases();
  std::vector<std::string> actual;
  std::vector<std::string> expected;
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.label);
    Param param;
    c.setup(param);
    // Built once per row, as a second call would draw another message id and no longer match the
    // one read below.
    std::string text = c.build(param);
    actual.push_back(text);
    std::string want = c.expected;
    // A command that is not offered is an empty string. "null" takes its place in the list: it is
    // valid JSON, so it passes the INVALID check, and it keeps the later rows at their index.
    if (want.empty()) {
      EXPECT_EQ(text, "");
      expected.push_back("null");
      continue;
    }
    Json::Value doc = ParseJson(text);
    // Ends the whole test and not just this row, because the member reads below need an object.
    ASSERT_TRUE(doc.isObject()) << text;
    const std::string mid = doc["header"]["message_id"].asString();
    // The form is all that can be predicted; the value itself then replaces $MID in the expected
    // text.
    EXPECT_TRUE(IsHex32(mid)) << text;
    want = ReplaceAll(want, "$MID", mid);
    // Marks a row that expects a new task id. "task-fixed" fails IsHex32, so a Start that did not
    // renew its id is noticed here, while rows without the mark compare the id literally.
    if (want.find("$NEWTID") != std::string::npos) {
      const std::string tid = doc["header"]["task_id"].asString();
      EXPECT_TRUE(IsHex32(tid)) << text;
      want = ReplaceAll(want, "$NEWTID", tid);
    }
    expected.push_back(want);
  }
  std::vector<std::string> normalized = PythonNormalizeJson(expected);
  // Has to stop the test on a failed Python run, since the loop below indexes normalized by row.
  ASSERT_EQ(normalized.size(), cases.size()) << "python3 could not normalise the documents";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // Tells a typing error in the table from a wrong command: a bad expected text is reported as
    // such.
    ASSERT_NE(normalized[i], "INVALID") << "expected document is no JSON: " << expected[i];
    // Checked in the first pass already; the placeholder "null" would not equal the empty text.
    if (cases[i].expected.empty()) continue;
    // Exact bytes: member order, no blanks and no final line feed.
    EXPECT_EQ(actual[i], normalized[i]);
  }
}

// The simulator's checker of received commands: every text this class
// builds passes it, and each kind of malformed command is flagged.
TEST(DuplexRequestParamV2Test, SimulatorCheckerAgreesWithTheBuiltTexts) {
  testing::LogCapture quiet;
  Param param;
  SetUpFull(param);
  // A custom message may bring a name of its own and leave out the namespace, and the checker has
  // to accept the result.
  param.setParam("CustomMessage", R"({"header":{"name":"Own"},"payload":{"a":1}})");
  param.setParam("RespondText", "hi");
  // Stop has to stay at index 1, as the first bad text is good[1] with a line feed added.
  std::vector<std::string> good = {param.getStartCommand(),
                                   param.getStopCommand(),
                                   param.getSendHumanSpeechCommand(),
                                   param.getStopHumanSpeechCommand(),
                                   param.getHumanRequestToSpeakCommand(),
                                   param.getHumanListeningStartedCommand(),
                                   param.getHumanListeningEndedCommand(),
                                   param.getUpdateInfoCommand(ParseJson(R"({"v":1})"), ""),
                                   param.getRequestToRespondCommand(),
                                   param.getCustomMessageCommand()};
  // Well formed with 32 hex digits, so that the bad texts using it are not flagged because of
  // their message id.
  const std::string mid = R"("message_id":"0123456789abcdef0123456789abcdef")";
  // Besides the added line feed, the rows include a header without message_id, a task id "t-1"
  // that is not 32 hex digits, an UpdateInfo without attributes, a request_id member and a
  // RequestToSpeak without payload. The test asks only that some problem is found and not which,
  // so a new row should be right in everything but the one point it is about.
  const std::vector<std::string> bad = {
      good[1] + "\n",
      R"({"header":{"namespace":"VoiceChat","name":"Stop",)" + mid + "}}",
      R"({"header":{"name":"Stop","namespace":"VoiceChat"}})",
      R"({"header":{)" + mid + R"(,"name":"Stop","namespace":"VoiceChat","task_id":"t-1"}})",
      R"({"header":{)" + mid + R"(,"name":"Start","namespace":"VoiceChat"},"payload":{}})",
      R"({"header":{)" + mid + R"(,"name":"UpdateInfo","namespace":"VoiceChat"},"payload":{}})",
      R"({"header":{)" + mid +
          R"(,"name":"SendSpeech","namespace":"VoiceChat",)"
          R"("request_id":"x"},"payload":{}})",
      R"({"extra":1,"header":{)" + mid + R"(,"namespace":"VoiceChat"},"payload":{}})",
      R"({"header":{)" + mid + R"(,"name":"RequestToSpeak","namespace":"VoiceChat"}})",
  };
  // Good texts come first: with 10 good and 9 bad ones, the result for bad[0] is at index 10.
  std::vector<std::string> texts = good;
  texts.insert(texts.end(), bad.begin(), bad.end());
  // Prints one JSON list per text. json.dumps escapes line feeds, so a problem that quotes a text
  // with a line feed in it still takes one line, and the count below holds.
  const std::string out = testing::RunSimChecker(
      "import json, checks_mode2\n"
      "for t in sys.argv[1:]:\n"
      "    print(json.dumps(checks_mode2.check(t)))\n",
      texts);
  const std::vector<std::string> results = testing::Lines(out);
  // A script that stops early prints fewer lines, and the loops below would then read past the
  // end.
  ASSERT_EQ(results.size(), good.size() + bad.size()) << out;
  // An empty list means that the checker found no problem.
  for (size_t i = 0; i < good.size(); ++i) EXPECT_EQ(results[i], "[]") << good[i];
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_NE(results[good.size() + i], "[]") << bad[i];
  }
}

// Follows the ids through a sequence on one object: a plain Start replaces the task id, the
// commands after it repeat that id, and the message id changes with each text.
TEST(DuplexRequestParamV2Test, IdentifiersFreshWhereTheyMustBe) {
  testing::LogCapture quiet;
  Param param;
  SetUpFull(param);
  const std::string start1 = param.getStartCommand();
  const std::string start2 = param.getStartCommand();
  // Must come after start2, because it is expected to repeat the id that the second Start stored.
  const std::string keep = param.getStartCommandKeepRequestId();
  const std::string tid1 = ParseJson(start1)["header"]["task_id"].asString();
  const std::string tid2 = ParseJson(start2)["header"]["task_id"].asString();
  EXPECT_TRUE(IsHex32(tid1));
  EXPECT_TRUE(IsHex32(tid2));
  // Start replaces even an id that was set through setParam.
  EXPECT_NE(tid1, "task-fixed");
  EXPECT_NE(tid1, tid2);
  EXPECT_EQ(ParseJson(keep)["header"]["task_id"].asString(), tid2);

  // Every later command carries the last Start's task id and a message id
  // of its own.
  std::vector<std::string> texts = {start1, start2, keep};
  // Two rounds, so that a builder is also compared with its own earlier output; one that reused
  // its message id would show up.
  for (int round = 0; round < 2; ++round) {
    texts.push_back(param.getStopCommand());
    texts.push_back(param.getStopCommandKeepRequestId());
    texts.push_back(param.getSendHumanSpeechCommand());
    texts.push_back(param.getStopHumanSpeechCommand());
    texts.push_back(param.getCancelHumanSpeechCommand());
    texts.push_back(param.getHumanRequestToSpeakCommand());
    texts.push_back(param.getHumanListeningStartedCommand());
    texts.push_back(param.getHumanListeningEndedCommand());
    texts.push_back(param.getUpdateInfoCommand(Json::Value(1), ""));
    texts.push_back(param.getRequestToRespondCommand());
  }
  std::set<std::string> message_ids;
  for (size_t i = 0; i < texts.size(); ++i) {
    Json::Value doc = ParseJson(texts[i]);
    const std::string mid = doc["header"]["message_id"].asString();
    EXPECT_TRUE(IsHex32(mid)) << texts[i];
    message_ids.insert(mid);
    // Index 0 is the first Start with tid1, and tid2 was read from index 1, so the check begins
    // with the first text that has to repeat the id.
    if (i >= 2) {
      EXPECT_EQ(doc["header"]["task_id"].asString(), tid2) << texts[i];
    }
  }
  // The set drops duplicates: 3 texts and 2 rounds of 10 make 23, and a single repeated id would
  // leave 22.
  EXPECT_EQ(message_ids.size(), texts.size());
  // The task id is not answered by getParam in this mode, even after a Start.
  EXPECT_EQ(param.getParam("TaskId"), "");
}

// No setter is called before the reads, so the values seen are the ones a new object starts with.
TEST(DuplexRequestParamV2Test, ConstructorDefaults) {
  Param param;
  EXPECT_EQ(param.protocolMode(), 2);
  // Not readable through getParam in this mode: check them through the texts
  // and the base's typed reads.
  Json::Value start = ParseJson(param.getStartCommandKeepRequestId());
  EXPECT_EQ(start["header"]["namespace"].asString(), "VoiceChat");
  // A task id is there without a setter call or a renewing Start, so commands can be built right
  // away.
  EXPECT_TRUE(IsHex32(start["header"]["task_id"].asString()));
  // The empty string is this class's answer for a key it does not give out, not a sign that the
  // value is missing; the qualified calls below show that it is stored.
  EXPECT_EQ(param.getParam("Format"), "");
  EXPECT_EQ(param.getParam("SampleRate"), "");
  // The qualified name picks the base's getParam, past the one in this class, and so reaches the
  // stored value.
  EXPECT_EQ(param.IOrvRequestParam::getParam("Format"), "opus");
  EXPECT_EQ(param.IOrvRequestParam::getParam("SampleRate"), "16000");
  EXPECT_EQ(param.IOrvRequestParam::getParam("NameSpace"), "VoiceChat");
}

// Unknown keys are kept apart and not refused: setParam puts them into the custom map, logs that
// and still returns 0. A null key or a null value gives -1.
TEST(DuplexRequestParamV2Test, SetParamAcceptsUnknownKeysAsCustom) {
  // The assertions read log lines, so the level has to let them through before the first call is
  // made.
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  Param param;
  // Taken before a key is set, to be compared with a text built afterwards. The KeepRequestId form
  // is used so that nothing but the message id may differ.
  const std::string before = param.getStopCommandKeepRequestId();

  EXPECT_EQ(param.setParam("DialogId", nullptr), -1);
  EXPECT_EQ(param.setParam(nullptr, "x"), -1);
  EXPECT_EQ(param.setParam("Unheard", "v1"), 0);
  EXPECT_TRUE(capture.Contains("Unheard is invalid, but it will add to custom"));
  ASSERT_EQ(param.customParams().count("Unheard"), 1u);
  EXPECT_EQ(param.customParams().at("Unheard"), "v1");
  // Known keys do not go to the custom map, and no command reads that map.
  EXPECT_EQ(param.setParam("DialogId", "d"), 0);
  EXPECT_EQ(param.customParams().count("DialogId"), 0u);
  Json::Value stop_before = ParseJson(before);
  Json::Value stop_after = ParseJson(param.getStopCommandKeepRequestId());
  // Drawn anew for each text, so it has to go before the two can be equal.
  stop_before["header"].removeMember("message_id");
  stop_after["header"].removeMember("message_id");
  EXPECT_EQ(stop_before, stop_after);

  // Drops the earlier lines, so the match below must come from this getParam call.
  capture.Clear();
  EXPECT_EQ(param.getParam("DialogId"), "");
  EXPECT_TRUE(capture.Contains("getParam DialogId"));
}

// jsoncpp's non-const operator[] adds a null member when a key is missing. The rule here names two
// parameters that are not set, and the test makes sure that looking them up leaves the stored
// object as it was.
TEST(DuplexRequestParamV2Test, ExtendParamsAndRuleAreCopiesAndLookUpsAddNothing) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  Param param;
  Json::Value attrs = ParseJson(R"({"x":1})");
  EXPECT_EQ(param.setExtendParam("dialog_attributes", attrs), 0);
  EXPECT_TRUE(capture.Contains(R"(set extend param dialog_attributes : {"x":1}.)"));
  attrs["x"] = 2;  // the stored copy must not follow
  // A second call with the same key replaces the value, so Start has to show 3 and not 1 or 2.
  EXPECT_EQ(param.setExtendParam("dialog_attributes", ParseJson(R"({"x":3})")), 0);
  // Neither name has an extend parameter yet; Stop_reason gets one further down.
  Json::Value rule = ParseJson(R"({"payload":["Stop_reason","Start_none"]})");
  EXPECT_EQ(param.setExtendRule(rule), 0);
  EXPECT_TRUE(capture.Contains(R"(set extend rule {"payload":["Stop_reason","Start_none"]}.)"));

  Json::Value start = ParseJson(param.getStartCommand());
  EXPECT_EQ(start["payload"]["dialog_attributes"], ParseJson(R"({"x":3})"));
  // The texts are not needed here, only the look-ups that building them causes.
  param.getStopCommand();
  param.getSendHumanSpeechCommand();
  // Stop_reason, Start_none or a prefixed name tried by one of the builders would be listed here
  // if a look-up had added it.
  EXPECT_EQ(param.extendParams().getMemberNames(), std::vector<std::string>{"dialog_attributes"});
  EXPECT_TRUE(capture.Contains("now add json about (payload) in addAllCustomParams"));
  EXPECT_TRUE(capture.Contains("add special key:") ||
              capture.Contains("add key:dialog_attributes"));

  // The rule is applied when a command is built, so a parameter set after the rule still counts.
  // The prefix is cut off: Stop_reason becomes the member reason.
  param.setExtendParam("Stop_reason", Json::Value("bye"));
  capture.Clear();
  EXPECT_EQ(ParseJson(param.getStopCommand())["payload"]["reason"].asString(), "bye");
  EXPECT_TRUE(
      capture.Contains(R"(add key(reason) and val("bye") into payload at addAllCustomParams.)"));
}

// A caller sees just an empty string when the custom message does not parse; the reason is found
// in the log.
TEST(DuplexRequestParamV2Test, FailureLogLines) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  Param param;
  param.setParam("CustomMessage", "not json");
  EXPECT_EQ(param.getCustomMessageCommand(), "");
  EXPECT_TRUE(capture.Contains("wrong json format"));
  // Valid JSON, so it is used as the payload and logged as it stands; the resulting text is
  // covered by the table above.
  param.setParam("RequestToRespondParams", R"({"a":1})");
  param.getRequestToRespondCommand();
  EXPECT_TRUE(capture.Contains(R"(RequestToRespond build params directly: {"a":1})"));
}

// Masking goes by the member name, wherever it stands: in the header, in a custom payload or
// inside the attributes. The result is a separate copy for the log, and the text to be sent keeps
// its keys.
TEST(DuplexRequestParamV2Test, LogCopyMasksEveryAppKey) {
  Param param;
  param.setParam("Appkey", kAppKey);
  // Puts a second appkey next to the one in the header, so that masking just the first match would
  // be noticed.
  param.setParam("CustomMessage", R"({"payload":{"appkey":"second-secret-value","n":5}})");
  const std::vector<std::string> texts = {
      param.getStartCommand(), param.getStopCommand(), param.getCustomMessageCommand(),
      param.getUpdateInfoCommand(ParseJson(R"({"appkey":"third-secret"})"), "")};
  for (const std::string& text : texts) {
    // Without this, the checks below would also pass for a text that never held the key.
    ASSERT_NE(text.find(kAppKey), std::string::npos);
    const std::string masked = param.maskCommandForLog(text);
    EXPECT_EQ(masked.find(kAppKey), std::string::npos) << masked;
    // Searched for in each text, though it occurs only in the custom message. The shortened value
    // also catches a mask that leaves the first characters readable.
    EXPECT_EQ(masked.find("second-secret"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("third-secret"), std::string::npos) << masked;
    // The rest of the command stays readable, and the copy is still JSON.
    EXPECT_NE(masked.find("\"namespace\":\"VoiceChat\""), std::string::npos) << masked;
    // The mask has to leave quotes and braces in place.
    EXPECT_TRUE(ParseJson(masked).isObject()) << masked;
  }
  // A non-string value after the key is left alone (nothing to mask).
  EXPECT_EQ(param.maskCommandForLog(R"({"appkey":5,"b":"c"})"), R"({"appkey":5,"b":"c"})");
  // Through the base's hook, as the session logs it.
  const IOrvRequestParam& base = param;
  EXPECT_EQ(base.maskCommandForLog(texts[0]).find(kAppKey), std::string::npos);
}

}  // namespace
}  // namespace redezur
