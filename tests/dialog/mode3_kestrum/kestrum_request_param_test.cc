/*
 * Builds each command text of the kestrum dialog mode from a parameter object and compares it with
 * expected JSON. The main table pairs a setup step with a build step; both run on a fresh object,
 * and Python normalises the expected document, so the built text has to match it byte for byte.
 * The other tests look at behaviour that spans several calls: one task id for a whole object,
 * application ids in the start command alone, parameter keys and their aliases, and rule lookups
 * that leave the stored values as they were. The last two watch the log, so their capture is
 * created before the setters run.
 */
#include "dialog/mode3_kestrum/kestrum_request_param.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json_batch.h"
#include "testing/dialog/dialog_test_text.h"

namespace redezur {
namespace {

using testing::IsHex32;
using testing::ParseJson;
using testing::PythonNormalizeJson;

using Param = KestrumRequestParam;

constexpr const char* kApiKey = "sk-0123456789abcdef";
// Longer than the four characters that a log copy keeps, so the cut is visible: the start command
// carries "A1B2C3D4" and its log copy "A1B2".
constexpr const char* kAppId = "A1B2C3D4";    // eight characters
// Exactly as long as the cut, so the same value "ws01" is expected in the start command and in its
// log copy.
constexpr const char* kWorkspaceId = "ws01";  // four characters

// Replaces the task id that a new object draws for itself. The expected texts spell out
// "task-fixed" and "d-1", so a row without these values could not be compared with a constant.
void SetIds(Param& p) {
  p.setParam("TaskId", "task-fixed");
  p.setParam("DialogId", "d-1");
}

// Many rows use this for commands that must leave the application ids out. The values are then
// present in the object, and their absence from the text is the builder's doing and not a lack of
// data.
void SetStartIds(Param& p) {
  SetIds(p);
  p.setParam("AppId", kAppId);
  p.setParam("WorkspaceId", kWorkspaceId);
  p.setParam("ApiKey", kApiKey);
}

// One row of the table. Both functions get the same object, setup first, and nothing else touches
// it in between.
struct GoldenCase {
  const char* label;
  // Runs on a newly constructed object, so it has to set everything the expected text depends on,
  // the task id above all.
  std::function<void(Param&)> setup;
  std::function<std::string(Param&)> build;
  // Written from the command descriptions, members in any order. Empty: the
  // operation must give the empty text.
  std::string expected;
};

// The header every command of an object with task id "task-fixed" carries.
#define HDR(ACTION) \
  R"("header":{"streaming":"duplex","task_id":"task-fixed","action":")" ACTION R"("})"
// Pastes string literals together at compile time, so DIRECTIVE has to be a literal.
// CONTINUE_ONLY("HeartBeat") gives the continue-task header plus a payload whose input holds only
// dialog_id "d-1" and directive "HeartBeat". Rows use it to say that nothing else may appear,
// neither parameters nor rule members.
#define CONTINUE_ONLY(DIRECTIVE)                                                               \
  "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1","directive":")" DIRECTIVE \
                           R"("}}})"

// The helper lambdas come first to keep the rows short. They return closures that run later, in
// the test body, which is why whatever they need from their own arguments is captured by value.
std::vector<GoldenCase> GoldenCases() {
  // Adds extend parameters on top of a base setup, and a rule if one is given. The values are JSON
  // texts, so the C++ string "7" becomes a number, while a JSON string needs its own quotes, as in
  // R"("da")".
  auto with = [](std::function<void(Param&)> base,
                 std::vector<std::pair<const char*, const char*>> ext, const char* rule = nullptr) {
    // Captures copies, because the returned closure outlives the arguments of this call. The rule
    // is a pointer to a string literal, which stays valid for the whole run.
    return [base, ext, rule](Param& p) {
      base(p);
      for (const auto& e : ext) p.setExtendParam(e.first, ParseJson(e.second));
      // Without a rule the setter is not called at all, so these rows see an object that never had
      // one.
      if (rule != nullptr) p.setExtendRule(ParseJson(rule));
    };
  };
  // The start members that appear when no extend parameter replaces them. The text has no comma in
  // front or behind, and the rows close the payload and the document themselves with "}}".
  const char* kDefaultStartRest =
      R"("task_group":"aigc","task":"multimodal-generation","function":"generation",)"
      R"("model":"multimodal-dialog","parameters":{})";
  const auto start = [](Param& p) { return p.getStartCommand(); };
  const auto start_log = [](Param& p) { return p.getStartCommandKeepRequestId(); };
  const auto send_speech = [](Param& p) { return p.getSendHumanSpeechCommand(); };
  const auto stop_speech = [](Param& p) { return p.getStopHumanSpeechCommand(); };
  const auto listening_started = [](Param& p) { return p.getHumanListeningStartedCommand(); };
  // Passes an attribute object on purpose. No expected text contains "ignored", so the rows prove
  // that the parameters of this command come from the extend parameters and not from the argument.
  const auto update_info = [](Param& p) {
    return p.getUpdateInfoCommand(ParseJson(R"({"ignored":true})"), "attributes");
  };
  const auto respond = [](Param& p) { return p.getRequestToRespondCommand(); };
  const auto custom = [](Param& p) { return p.getCustomMessageCommand(); };
  // The counterpart of the helper for extend parameters: it stores plain string parameters, in the
  // order given, after the fixed ids.
  const auto set = [](std::vector<std::pair<const char*, const char*>> kv) {
    return [kv](Param& p) {
      SetIds(p);
      for (const auto& e : kv) p.setParam(e.first, e.second);
    };
  };

  // Three results are easy to misread. With the rule "extra":["Start_k","SendSpeech_k","k"], start
  // gains only "extra":{"k":{"q":[1]}}, since the second name belongs to another command and the
  // third has no prefix. A null is kept when it is the value of client_info, but skipped when a
  // rule names it. In RequestToRespond, an "input" within the params replaces the whole input,
  // dialog id and directive included, and RespondText is added afterwards, which gives
  // {"q":1,"text":"X"}.
  return {
      // Every command with every member.
      {"start without anything set", [](Param& p) { p.setParam("TaskId", "task-fixed"); }, start,
       std::string("{" HDR("run-task") R"(,"payload":{"input":{"directive":"Start"},)") +
           kDefaultStartRest + "}}"},
      {"start with ids", SetStartIds, start,
       std::string(
           "{" HDR("run-task") R"(,"payload":{"input":{"directive":"Start",)"
                               R"("app_id":"A1B2C3D4","workspace_id":"ws01","dialog_id":"d-1"},)") +
           kDefaultStartRest + "}}"},
      {"start for the log", SetStartIds, start_log,
       std::string(
           "{" HDR("run-task") R"(,"payload":{"input":{"directive":"Start",)"
                               R"("app_id":"A1B2","workspace_id":"ws01","dialog_id":"d-1"},)") +
           kDefaultStartRest + "}}"},
      {"stop", SetStartIds, [](Param& p) { return p.getStopCommand(); },
       "{" HDR("finish-task") R"(,"payload":{"input":{"dialog_id":"d-1","directive":"Stop"},)"
                              R"("model":""}})"},
      {"stop for the log", SetStartIds, [](Param& p) { return p.getStopCommandKeepRequestId(); },
       "{" HDR("finish-task") R"(,"payload":{"input":{"dialog_id":"d-1","directive":"Stop"},)"
                              R"("model":""}})"},
      {"send speech", SetStartIds, send_speech, CONTINUE_ONLY("SendSpeech")},
      {"send speech keep", SetStartIds,
       [](Param& p) { return p.getSendHumanSpeechCommandKeepRequestId(); },
       CONTINUE_ONLY("SendSpeech")},
      {"stop speech", SetStartIds, stop_speech, CONTINUE_ONLY("StopSpeech")},
      {"stop speech keep", SetIds,
       [](Param& p) { return p.getStopHumanSpeechCommandKeepRequestId(); },
       CONTINUE_ONLY("StopSpeech")},
      {"cancel speech", SetIds, [](Param& p) { return p.getCancelHumanSpeechCommand(); },
       CONTINUE_ONLY("CancelSpeech")},
      {"cancel speech keep", SetIds,
       [](Param& p) { return p.getCancelHumanSpeechCommandKeepRequestId(); },
       CONTINUE_ONLY("CancelSpeech")},
      {"request to speak", SetIds, [](Param& p) { return p.getHumanRequestToSpeakCommand(); },
       CONTINUE_ONLY("RequestToSpeak")},
      {"request to speak keep", SetIds,
       [](Param& p) { return p.getHumanRequestToSpeakCommandKeepRequestId(); },
       CONTINUE_ONLY("RequestToSpeak")},
      {"local responding started", SetIds, listening_started,
       CONTINUE_ONLY("LocalRespondingStarted")},
      {"local responding started keep", SetIds,
       [](Param& p) { return p.getHumanListeningStartedCommandKeepRequestId(); },
       CONTINUE_ONLY("LocalRespondingStarted")},
      {"local responding ended", SetIds, [](Param& p) { return p.getHumanListeningEndedCommand(); },
       CONTINUE_ONLY("LocalRespondingEnded")},
      {"local responding ended keep", SetIds,
       [](Param& p) { return p.getHumanListeningEndedCommandKeepRequestId(); },
       CONTINUE_ONLY("LocalRespondingEnded")},
      {"heart beat", SetIds, [](Param& p) { return p.getHeartBeatCommand(); },
       CONTINUE_ONLY("HeartBeat")},
      {"continue-task before the dialog id is known",
       [](Param& p) { p.setParam("TaskId", "task-fixed"); }, send_speech,
       "{" HDR("continue-task") R"(,"payload":{"input":{"directive":"SendSpeech"}}})"},
      {"update info without extend parameters", SetIds, update_info, CONTINUE_ONLY("UpdateInfo")},
      {"initialize", SetStartIds, [](Param& p) { return p.getInitializeCommand(); }, ""},
      {"initialize keep", SetStartIds,
       [](Param& p) { return p.getInitializeCommandKeepRequestId(); }, ""},
      {"avatar state", SetStartIds, [](Param& p) { return p.getAvatarStateChangedCommand(); }, ""},
      {"avatar state keep", SetStartIds,
       [](Param& p) { return p.getAvatarStateChangedCommandKeepRequestId(); }, ""},

      // Extend attributes: the command-specific name first, any value type.
      {"start extend: specific before plain, defaults replaced",
       with(SetIds, {{"Start_upstream", R"({"a":"A"})"},
                     {"upstream", R"({"b":"B"})"},
                     {"downstream", "[1,2]"},
                     {"dialog_attributes", R"("da")"},
                     {"client_info", "null"},
                     {"biz_params", R"({"z":0})"},
                     {"Start_task_group", R"("tg")"},
                     {"task", "7"},
                     {"Start_function", "false"},
                     {"model", R"({"m":1})"}}),
       start,
       "{" HDR(
           "run-task") R"(,"payload":{"input":{"directive":"Start","dialog_id":"d-1"},)"
                       R"("task_group":"tg","task":7,"function":false,"model":{"m":1},)"
                       R"("parameters":{"upstream":{"a":"A"},"downstream":[1,2],"dialog_attributes":"da",)"
                       R"("client_info":null,"biz_params":{"z":0}}}})"},
      {"start extend: only the plain name", with(SetIds, {{"upstream", R"({"b":"B"})"}}), start,
       "{" HDR(
           "run-task") R"(,"payload":{"input":{"directive":"Start","dialog_id":"d-1"},)"
                       R"("task_group":"aigc","task":"multimodal-generation","function":"generation",)"
                       R"("model":"multimodal-dialog","parameters":{"upstream":{"b":"B"}}}})"},
      {"send speech never carries start members",
       with(SetIds, {{"upstream", R"({"b":"B"})"}, {"Start_upstream", "1"}, {"model", "2"}}),
       send_speech, CONTINUE_ONLY("SendSpeech")},
      {"stop ignores the start members", with(SetIds, {{"task_group", R"("x")"}}),
       [](Param& p) { return p.getStopCommand(); },
       "{" HDR("finish-task") R"(,"payload":{"input":{"dialog_id":"d-1","directive":"Stop"},)"
                              R"("model":""}})"},
      {"update info: images, client_info, biz_params",
       with(SetIds, {{"images", R"(["i1"])"},
                     {"UpdateInfo_client_info", R"({"c":1})"},
                     {"client_info", "0"},
                     {"biz_params", R"("b")"}}),
       update_info,
       "{" HDR(
           "continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                            R"("directive":"UpdateInfo"},"parameters":{"images":["i1"],"client_info":{"c":1},)"
                            R"("biz_params":"b"}}})"},
      {"update info: a whole parameters value replaces them",
       with(
           SetIds,
           {{"images", R"(["i1"])"}, {"UpdateInfo_parameters", R"({"a":1})"}, {"parameters", "5"}}),
       update_info,
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"UpdateInfo"},"parameters":{"a":1}}})"},
      {"update info: plain parameters of any type", with(SetIds, {{"parameters", "5"}}),
       update_info,
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"UpdateInfo"},"parameters":5}})"},

      // Custom parameters by rule: prefix cut, any non-null value, only the
      // commands that take it.
      {"rule adds to send speech",
       with(SetIds, {{"SendSpeech_x", "5"}}, R"({"payload":["SendSpeech_x","StopSpeech_y"]})"),
       send_speech,
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"SendSpeech"},"x":5}})"},
      {"rule: stop speech lacks its parameter",
       with(SetIds, {{"SendSpeech_x", "5"}}, R"({"payload":["SendSpeech_x","StopSpeech_y"]})"),
       stop_speech, CONTINUE_ONLY("StopSpeech")},
      {"rule: local responding started takes none",
       with(SetIds, {{"LocalRespondingStarted_x", "5"}},
            R"({"payload":["LocalRespondingStarted_x"]})"),
       listening_started, CONTINUE_ONLY("LocalRespondingStarted")},
      {"rule: a string value changes nothing",
       with(SetIds, {{"SendSpeech_x", "5"}}, R"({"payload":"SendSpeech_x"})"), send_speech,
       CONTINUE_ONLY("SendSpeech")},
      {"rule: null values and other prefixes skipped, new member, header merged",
       with(SetIds,
            {{"Start_n", "null"},
             {"Start_h", R"("v")"},
             {"Start_k", R"({"q":[1]})"},
             {"SendSpeech_k", "1"}},
            R"({"header":["Start_h","Start_n"],"extra":["Start_k","SendSpeech_k","k"],)"
            R"("payload":["Start_n"]})"),
       start,
       std::string("{"
                   R"("header":{"streaming":"duplex","task_id":"task-fixed",)"
                   R"("action":"run-task","h":"v"},"extra":{"k":{"q":[1]}},)"
                   R"("payload":{"input":{"directive":"Start","dialog_id":"d-1"},)") +
           kDefaultStartRest + "}}"},
      {"rule adds to stop",
       with(SetIds, {{"Stop_reason", R"("done")"}}, R"({"payload":["Stop_reason"]})"),
       [](Param& p) { return p.getStopCommand(); },
       "{" HDR("finish-task") R"(,"payload":{"input":{"dialog_id":"d-1","directive":"Stop"},)"
                              R"("model":"","reason":"done"}})"},
      {"rule adds to cancel speech",
       with(SetIds, {{"CancelSpeech_c", "true"}, {"RequestToSpeak_c", "false"}},
            R"({"payload":["CancelSpeech_c","RequestToSpeak_c"]})"),
       [](Param& p) { return p.getCancelHumanSpeechCommand(); },
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"CancelSpeech"},"c":true}})"},
      {"rule adds to request to speak",
       with(SetIds, {{"CancelSpeech_c", "true"}, {"RequestToSpeak_c", "false"}},
            R"({"payload":["CancelSpeech_c","RequestToSpeak_c"]})"),
       [](Param& p) { return p.getHumanRequestToSpeakCommand(); },
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"RequestToSpeak"},"c":false}})"},
      {"rule: names without the prefix are skipped",
       with(SetIds, {{"CancelSpeech_c", "true"}}, R"({"payload":["CancelSpeech_c"]})"),
       [](Param& p) { return p.getHumanRequestToSpeakCommand(); }, CONTINUE_ONLY("RequestToSpeak")},

      // RequestToRespond.
      {"request to respond with params",
       set({{"RespondType", "T"},
            {"RespondText", "X"},
            {"RequestToRespondParams", R"({"parameters":{"p":1},"type":"U","text":"V","o":2})"}}),
       respond,
       "{" HDR(
           "continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                            R"("directive":"RequestToRespond","type":"T","text":"X"},"parameters":{"p":1},"o":2}})"},
      {"request to respond: params replace the input",
       set({{"RespondText", "X"}, {"RequestToRespondParams", R"({"input":{"q":1}})"}}), respond,
       "{" HDR("continue-task") R"(,"payload":{"input":{"q":1,"text":"X"}}})"},
      {"request to respond: params that do not parse",
       set({{"RespondType", "T"}, {"RequestToRespondParams", "{not json"}}), respond,
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"RequestToRespond","type":"T"}}})"},
      {"request to respond: params that are an array",
       set({{"RespondText", "X"}, {"RequestToRespondParams", "[1,2]"}}), respond,
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"RequestToRespond","text":"X"}}})"},
      {"request to respond keep", set({{"RespondType", "T"}}),
       [](Param& p) { return p.getRequestToRespondCommandKeepRequestId(); },
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1",)"
                                R"("directive":"RequestToRespond","type":"T"}}})"},

      // Custom message.
      {"custom message keeps its members",
       set({{"CustomMessage",
             R"({"header":{"h":1,"action":"mine","streaming":"no"},)"
             R"("payload":{"p":2,"input":{"q":3,"dialog_id":"old"}},"extra":4})"}}),
       custom,
       R"({"header":{"h":1,"action":"continue-task","streaming":"duplex","task_id":"task-fixed"},)"
       R"("payload":{"p":2,"input":{"q":3,"dialog_id":"d-1"}}})"},
      {"custom message without header and payload", set({{"CustomMessage", "{}"}}), custom,
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1"}}})"},
      {"custom message whose input is not an object",
       set({{"CustomMessage", R"({"payload":{"input":"text"}})"}}), custom,
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1"}}})"},
      {"custom message that does not parse", set({{"CustomMessage", "{oops"}}), custom, ""},
      {"custom message that is not an object", set({{"CustomMessage", "[1]"}}), custom, ""},
      {"custom message with a header that is not an object",
       set({{"CustomMessage", R"({"header":"h"})"}}), custom, ""},
      {"custom message never set", SetIds, custom, ""},
  };
}

// Works in two passes: every row is built first, then all expected documents go to Python in a
// single call, and only then are the pairs compared.
TEST(KestrumRequestParamTest, EveryCommandMatchesItsDescription) {
  // The last check of the test needs a log line, so the level is opened fully before any command
  // is built.
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  std::vector<GoldenCase> cases = GoldenCases();
  std::vector<std::string> actual;
  std::vector<std::string> expected;
  for (const GoldenCase& c : cases) {
    // A new object for each row keeps extend parameters and rules of one row out of the next.
    Param p(nullptr);
    c.setup(p);
    std::string text = c.build(p);
    // Both lists grow once per row, so index i means the same row in actual, expected and cases
    // further down.
    actual.push_back(text);
    expected.push_back(c.expected);
  }
  std::vector<std::string> to_normalize;
  for (const std::string& e : expected) {
    // An empty expectation is not a JSON document and stays out of the batch. The normalised list
    // is therefore shorter than the list of rows and needs an index of its own.
    if (!e.empty()) to_normalize.push_back(e);
  }
  std::vector<std::string> normalized = PythonNormalizeJson(to_normalize);
  // Has to stop the test here, because the loop below reads normalized by index and would run past
  // its end if the list came back short.
  ASSERT_EQ(normalized.size(), to_normalize.size()) << "python normalisation failed";
  // Counts only the rows that were sent to Python. If rows 0 and 1 are documents, row 2 is empty
  // and row 3 is a document, then row 3 has to read normalized[2].
  size_t n = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // The comparison is the same line for every row, so the label is what tells a reader which row
    // failed.
    SCOPED_TRACE(std::string("case: ") + cases[i].label);
    if (expected[i].empty()) {
      EXPECT_EQ(actual[i], "");
      // Leaves n alone, since nothing in the normalised list belongs to an empty row.
      continue;
    }
    // Separates a typing mistake in the table from a wrong command: a text that Python cannot
    // parse is reported as such before the comparison.
    ASSERT_NE(normalized[n], "INVALID") << "expected document of the test is not JSON";
    // Exactly the normalised form: compact, ascending members, no line feed.
    EXPECT_EQ(actual[i], normalized[n]);
    ++n;
  }
  // Some rows feed in JSON that does not parse. Their result alone would not show that the problem
  // was reported, so the log has to contain this message at least once.
  EXPECT_TRUE(capture.Contains("wrong json format"));
}

// Leaves the TaskId as the object made it, unlike the table, and sends one object through all
// kinds of commands.
TEST(KestrumRequestParamTest, TaskIdIsDrawnOnceAndCarriedByEveryCommand) {
  Param p(nullptr);
  // Read before any command is built, which shows that the id exists without a start command
  // having to create it.
  const std::string task_id = p.getParam("TaskId");
  ASSERT_TRUE(IsHex32(task_id)) << task_id;
  Param other(nullptr);
  // A second object must draw a different id, so the value cannot be a constant shared by all
  // objects.
  EXPECT_NE(other.getParam("TaskId"), task_id);

  // Without a CustomMessage that builder gives the empty text, and the loop would find no header
  // to look into.
  p.setParam("CustomMessage", R"({"payload":{}})");
  p.setParam("RespondText", "x");
  // Start is listed twice in a row because a second start must not draw a new id. The closures
  // hold p by reference, so they all work on the one object and would notice if an earlier build
  // had changed it.
  const std::vector<std::function<std::string()>> builders = {
      [&] { return p.getStartCommand(); },
      [&] { return p.getStartCommand(); },
      [&] { return p.getStartCommandKeepRequestId(); },
      [&] { return p.getStopCommand(); },
      [&] { return p.getSendHumanSpeechCommand(); },
      [&] { return p.getStopHumanSpeechCommand(); },
      [&] { return p.getCancelHumanSpeechCommand(); },
      [&] { return p.getHumanRequestToSpeakCommand(); },
      [&] { return p.getHumanListeningStartedCommand(); },
      [&] { return p.getHumanListeningEndedCommand(); },
      [&] { return p.getUpdateInfoCommand(Json::Value(), ""); },
      [&] { return p.getRequestToRespondCommand(); },
      [&] { return p.getCustomMessageCommand(); },
      [&] { return p.getHeartBeatCommand(); },
  };
  for (size_t i = 0; i < builders.size(); ++i) {
    // The document is const, so reading a member that is missing gives a null value and adds
    // nothing. A command that failed to build then shows up as an empty task_id.
    const Json::Value doc = ParseJson(builders[i]());
    EXPECT_EQ(doc["header"]["task_id"].asString(), task_id) << "command " << i;
    // The task id is the only identifier the header may carry; a request or message id would be an
    // extra member.
    EXPECT_FALSE(doc["header"].isMember("request_id")) << "command " << i;
    EXPECT_FALSE(doc["header"].isMember("message_id")) << "command " << i;
  }
  // Asks the store again after all the builds, since the texts could agree with each other and the
  // stored id still have moved.
  EXPECT_EQ(p.getParam("TaskId"), task_id);
}

// Searches the raw text instead of parsed members, so an id is found at whatever depth it might
// turn up.
TEST(KestrumRequestParamTest, OnlyStartCarriesTheApplicationIds) {
  Param p(nullptr);
  SetStartIds(p);
  const std::vector<std::string> texts = {p.getStopCommand(),
                                          p.getSendHumanSpeechCommand(),
                                          p.getStopHumanSpeechCommand(),
                                          p.getCancelHumanSpeechCommand(),
                                          p.getHumanRequestToSpeakCommand(),
                                          p.getHumanListeningStartedCommand(),
                                          p.getHumanListeningEndedCommand(),
                                          p.getUpdateInfoCommand(Json::Value(), ""),
                                          p.getRequestToRespondCommand(),
                                          p.getHeartBeatCommand()};
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("app_id"), std::string::npos) << text;
    EXPECT_EQ(text.find("workspace_id"), std::string::npos) << text;
    // Here the value is searched for, not a member name, so the key is noticed under any name.
    EXPECT_EQ(text.find(kApiKey), std::string::npos) << text;
  }
  // The opposite check: the app id really was set, so the searches above did not succeed merely
  // because there was nothing to find.
  EXPECT_NE(p.getStartCommand().find(kAppId), std::string::npos);
}

// Guards against a property of JsonCpp: operator[] on a non-const object inserts a null member
// when the name is missing. A lookup done that way would make the store grow each time a rule
// names an absent parameter.
TEST(KestrumRequestParamTest, RuleLookupDoesNotAddExtendParameters) {
  Param p(nullptr);
  p.setExtendParam("other", Json::Value(1));
  p.setExtendRule(ParseJson(R"({"payload":["SendSpeech_x"]})"));
  // The rule asks for SendSpeech_x while only "other" is stored, so this build has to go through
  // the failed lookup.
  const std::string before = p.getSendHumanSpeechCommand();
  EXPECT_FALSE(p.extendParams().isMember("SendSpeech_x"));
  EXPECT_EQ(p.extendParams().size(), 1u);
  // The same text again shows that the first build left nothing behind that the second one picks
  // up.
  EXPECT_EQ(p.getSendHumanSpeechCommand(), before);
  // A later setExtendParam of the same name replaces the earlier value.
  p.setExtendParam("SendSpeech_x", Json::Value(1));
  p.setExtendParam("SendSpeech_x", Json::Value(2));
  // The prefix is cut from the name, so SendSpeech_x arrives as payload.x. It must be 2, the later
  // of the two values.
  EXPECT_EQ(ParseJson(p.getSendHumanSpeechCommand())["payload"]["x"].asInt(), 2);
}

// Goes from defaults to known keys, then to unknown and null ones, on a single object; the later
// checks rely on values stored by the loop.
TEST(KestrumRequestParamTest, ParameterKeys) {
  testing::LogCapture capture;
  Param p(nullptr);
  // Nothing has been set yet, so these are defaults. The answers are text even for numbers and
  // switches, and both spellings of the sample rate lead to the same value.
  EXPECT_EQ(p.getParam("SampleRate"), "16000");
  EXPECT_EQ(p.getParam("sample_rate"), "16000");
  EXPECT_EQ(p.getParam("Format"), "");
  EXPECT_EQ(p.getParam("DirectHost"), "false");
  EXPECT_EQ(p.getParam("VoiceDetectionEnabled"), "true");
  EXPECT_EQ(p.getParam("TimeOut"), "-1");
  EXPECT_EQ(p.getParam("Type"), "AudioOnly");

  struct KeyCase {
    const char* key;
    const char* value;
    const char* answer;  // what getParam gives afterwards
  };
  // A numeric key is stored as a number, so "8k" is read up to the first character that is not a
  // digit and answered as "8". The keys with an empty answer are still accepted: setParam returns
  // 0 for them like for the others.
  const KeyCase kCases[] = {
      {"DirectHost", "true", "true"},
      {"SampleRate", "8k", "8"},
      {"format", "opus", "opus"},
      {"PingIntervalMs", "1550", "1550"},
      {"HeartBeatIntervalMs", "20000", "20000"},
      {"ApiKey", kApiKey, kApiKey},
      {"appkey", "ak", "ak"},
      {"Url", "ws://h/p", "ws://h/p"},
      {"OutboundSampleRate", "24000", "24000"},
      // Known to the base, but not answered in this mode.
      {"UserAgent", "ua/1", ""},
      {"NameSpace", "ns", ""},
      {"Name", "n", ""},
      {"Platform", "android", ""},
      {"LoginType", "lt", ""},
      {"KeepContext", "true", ""},
      {"Participants", "3", ""},
  };
  for (const KeyCase& c : kCases) {
    EXPECT_EQ(p.setParam(c.key, c.value), 0) << c.key;
    EXPECT_EQ(p.getParam(c.key), c.answer) << c.key;
  }
  // These two were stored through the lower-case spelling in the table and are now read through
  // the other one.
  EXPECT_EQ(p.getParam("Appkey"), "ak");
  EXPECT_EQ(p.getParam("Format"), "opus");
  // The same setting as a number: the text "1550" from the table has been converted by now.
  EXPECT_EQ(p.pingIntervalMs(), 1550u);

  // Unknown keys: kept as custom parameters with a warning, read by no
  // command and not answered.
  const std::string stop_before = p.getStopCommand();
  EXPECT_EQ(p.setParam("NoSuchKey", "v"), 0);
  EXPECT_TRUE(capture.Contains("NoSuchKey is invalid, but it will add to custom"));
  // The custom parameters are where the value can be seen, since getParam gives the empty text for
  // this key.
  EXPECT_EQ(p.customParams().at("NoSuchKey"), "v");
  EXPECT_EQ(p.getParam("NoSuchKey"), "");
  EXPECT_EQ(p.getStopCommand(), stop_before);

  // A null key and a null value are both refused with -1, while reading with a null key gives the
  // empty text.
  EXPECT_EQ(p.setParam("DialogId", nullptr), -1);
  EXPECT_EQ(p.setParam(nullptr, "v"), -1);
  EXPECT_EQ(p.getParam(nullptr), "");
}

// Compares the real command, which has to carry the credentials, with the copy made for the log,
// which must not.
TEST(KestrumRequestParamTest, LogCopiesNeverShowSecretsWhole) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  // Created before the ids are set, so the lines written by the setters are searched at the end as
  // well.
  testing::LogCapture capture;
  Param p(nullptr);
  SetStartIds(p);
  // A host may put credentials into the input through the rule, or into a
  // custom message; the log copies must not show them.
  p.setExtendParam("Start_input",
                   ParseJson(R"({"apikey":"sk-very-secret-value","app_id":"APP-LONG-ID"})"));
  // With the prefix cut, Start_input becomes "input", so the rule writes this object into the
  // payload's input, where the start command keeps its own ids.
  p.setExtendRule(ParseJson(R"({"payload":["Start_input"]})"));
  const std::string start = p.getStartCommand();
  // Without this the searches in the log copy would prove nothing: the value has to be in the real
  // command first.
  ASSERT_NE(start.find("sk-very-secret-value"), std::string::npos) << start;
  const std::string start_log = p.getStartCommandKeepRequestId();
  EXPECT_EQ(start_log.find("sk-very-secret-value"), std::string::npos) << start_log;
  // Two kinds of masking are visible here. A key is replaced by "****" as a whole, while an
  // identifier keeps its first four characters, "APP-LONG-ID" becoming "APP-".
  EXPECT_NE(start_log.find(R"("apikey":"****")"), std::string::npos) << start_log;
  EXPECT_NE(start_log.find(R"("app_id":"APP-")"), std::string::npos) << start_log;

  // A command text and the piece of it that must be gone after masking.
  struct MaskCase {
    const char* text;
    const char* secret;
  };
  // Covers a key in the input, in the header and inside an array. The value "abc" is shorter than
  // the four-character cut, so a cut alone would leave it whole; it is searched for with its
  // quotes. The last row is not JSON, so masking cannot depend on the text being parsed.
  const MaskCase kMasks[] = {
      {R"({"header":{"token":"tok-123456789"},"payload":{"input":{"apikey":"sk-abcdefgh"}}})",
       "sk-abcdefgh"},
      {R"({"header":{"token":"tok-123456789"}})", "tok-123456789"},
      {R"({"payload":{"list":[{"api_key":"k-0987654321"}]}})", "k-0987654321"},
      {R"({"payload":{"input":{"apikey":"abc"}}})", R"("abc")"},
      {R"(not json "apikey":"sk-plain-text-secret")", "sk-plain-text-secret"},
  };
  for (const MaskCase& c : kMasks) {
    const std::string masked = p.maskCommandForLog(c.text);
    EXPECT_EQ(masked.find(c.secret), std::string::npos) << masked;
    // An empty result would pass the search above, but a log line without any content is not
    // wanted either.
    EXPECT_FALSE(masked.empty());
  }
  // Identifiers are cut to four characters, other members untouched.
  EXPECT_EQ(p.maskCommandForLog(R"({"payload":{"input":{"app_id":"A1B2C3D4","q":"A1B2C3D4"}}})"),
            R"({"payload":{"input":{"app_id":"A1B2","q":"A1B2C3D4"}}})");

  // Setting the key logs nothing of it; the app id shows four characters.
  EXPECT_FALSE(capture.Contains(kApiKey));
  EXPECT_FALSE(capture.Contains(kAppId));
  // Shows that the capture did receive the setter's line, which gives the two absence checks above
  // their meaning.
  EXPECT_TRUE(capture.Contains("A1B2"));
}

// A small value is logged in full and a large one only by its size, so one value is chosen from
// each side of the limit.
TEST(KestrumRequestParamTest, ExtendSetterLogLines) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  Param p(nullptr);
  p.setExtendParam("small", ParseJson(R"({"a":1})"));
  // Serialised as JSON, the 2000 characters gain two quotes, which is why the log line expected
  // below speaks of 2002 bytes.
  p.setExtendParam("big", Json::Value(std::string(2000, 'x')));
  p.setExtendRule(ParseJson(R"({"payload":["x"]})"));
  EXPECT_TRUE(capture.Contains(R"(set extend param small : {"a":1}.)"));
  EXPECT_TRUE(capture.Contains("set extend param big with 2002bytes."));
  // Looks for a long run of the value, since a line that gives the size could still have part of
  // the text attached.
  EXPECT_FALSE(capture.Contains(std::string(1024, 'x')));
  EXPECT_TRUE(capture.Contains(R"(set extend rule {"payload":["x"]}.)"));
  // Only the log line is shortened; the stored value keeps all its characters.
  EXPECT_EQ(p.extendParams()["big"].asString().size(), 2000u);
}

}  // namespace
}  // namespace redezur
