/*
 * Checks the JSON text that KestrumRequestGenerator builds for each dialog command. The generator
 * holds the state: ids, extend parameters and an optional rule are set first, then a build call
 * returns the request as a string. The largest test runs a table of cases, each with a setup step,
 * a build step and the expected JSON, and compares the results in one batch. The others check
 * which keys setParam takes, that building leaves the stored values alone, what the log shows, and
 * that the text equals that of KestrumRequestParam byte for byte.
 */
#include "dialog/mode3_kestrum/kestrum_request_generator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialog/mode3_kestrum/kestrum_request_param.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_test_text.h"
#include "testing/dialog/golden_json.h"

namespace redezur {
namespace {

using testing::ParseJsonOrFail;

using Gen = KestrumRequestGenerator;

// Both ids are longer than four characters, so that a cut to four is visible in the log test. The
// golden texts below spell the same ids out by hand, so a change here needs one there too.
constexpr const char* kAppId = "A1B2C3D4";     // eight characters
constexpr const char* kWorkspaceId = "WS01X";  // five characters

// The values t-1 and d-1 are repeated in HDR and INPUT and must stay equal to them. Nearly all
// golden cases start from these four ids, so a command that should leave out the app and workspace
// ids is tested with both of them set.
void SetIds(Gen& g) {
  g.setParam("TaskId", "t-1");
  g.setParam("DialogId", "d-1");
  g.setParam("AppId", kAppId);
  g.setParam("WorkspaceId", kWorkspaceId);
}

// One row of the table. The setup and build steps run one after the other on the same new
// generator; the label names the row in failures.
struct GoldenCase {
  const char* label;
  std::function<void(Gen&)> setup;
  std::function<std::string(Gen&)> build;
  // Written from the command descriptions, members in any order.
  std::string expected;
};

// ACTION has to be a string literal, because the macro works by pasting adjacent literals
// together. HDR("run-task") gives the bare member
// "header":{"task_id":"t-1","streaming":"duplex","action":"run-task"}, with no comma and no outer
// brace, so the caller adds those.
#define HDR(ACTION) R"("header":{"task_id":"t-1","streaming":"duplex","action":")" ACTION R"("})"
// The input object of commands other than Start: a directive and the dialog id. The app and
// workspace ids are left out on purpose, so a row using this macro fails if they turn up in its
// input.
#define INPUT(DIRECTIVE) R"("input":{"directive":")" DIRECTIVE R"(","dialog_id":"d-1"})"
// A whole document with nothing beyond header and input; the last two braces close the payload and
// the document. A row that sets extend parameters or a rule and still expects this text shows that
// the command ignores them.
#define CONTINUE_ONLY(DIRECTIVE) "{" HDR("continue-task") R"(,"payload":{)" INPUT(DIRECTIVE) "}}"
// Only Start carries both the app and the workspace id, and it carries them uncut.
#define START_INPUT \
  R"("input":{"workspace_id":"WS01X","app_id":"A1B2C3D4","directive":"Start","dialog_id":"d-1"})"
// The payload members Start fills in by itself. An extend parameter of the same name, plain or
// with the Start_ prefix, replaces the default; the row start_extended replaces three of the four,
// one of them with null, and keeps "task".
#define DEFAULT_START_REST                                                         \
  R"("task_group":"aigc","task":"multimodal-generation","function":"generation",)" \
  R"("model":"multimodal-dialog")"

// Builds the rows from small factories that return closures. The closures capture by value because
// they run after this function has returned; the char pointers they copy point to string literals,
// which live as long as the program.
std::vector<GoldenCase> GoldenCases() {
  const auto none = [](Gen&) {};
  const auto ids = [](Gen& g) { SetIds(g); };
  // Makes a setup of ids plus extend parameters, each given as a name and a JSON text, plus an
  // optional rule. Strings therefore need their own quotes: R"("group2")" is a string, while
  // "null" is a JSON null.
  const auto with = [](std::vector<std::pair<const char*, const char*>> ext,
                       const char* rule = nullptr) {
    // The texts are parsed when the row runs, not while the table is being built, so a bad one
    // shows up during its own setup.
    return [ext, rule](Gen& g) {
      SetIds(g);
      // The name is stored whole, prefix included. A name prefixed with the directive beats the
      // plain one and replaces it entirely: with parameters {"a":1} and UpdateInfo_parameters
      // {"b":2}, the UpdateInfo request holds "b" but not "a".
      for (const auto& e : ext) g.setExtendParam(e.first, ParseJsonOrFail(e.second));
      // A rule maps a top-level member of the request to a list of extend parameter names. With
      // {"tail":["Stop_s"]} and Stop_s set to {"v":5}, Stop gains a new member
      // "tail":{"Stop_s":{"v":5}}. A value that is not an object, such as 5, is skipped, and so is
      // a list given as a bare string.
      if (rule != nullptr) g.setExtendRule(ParseJsonOrFail(rule));
    };
  };
  // The counterpart for setParam, whose values are strings even where the request holds a number:
  // SeqId "12" comes out as "seq_id":12, and the three avatar numbers are 0 when unset.
  const auto values = [](std::vector<std::pair<const char*, const char*>> kv) {
    return [kv](Gen& g) {
      SetIds(g);
      for (const auto& e : kv) g.setParam(e.first, e.second);
    };
  };
  const auto start = [](Gen& g) { return g.getStartRequest(); };
  const auto stop = [](Gen& g) { return g.getStopRequest(); };
  const auto send_speech = [](Gen& g) { return g.getSendSpeechRequest(); };
  const auto stop_speech = [](Gen& g) { return g.getStopSpeechRequest(); };
  const auto request_to_speak = [](Gen& g) { return g.getRequestToSpeakRequest(); };
  const auto listening_started = [](Gen& g) { return g.getLocalRespondingStartedRequest(); };
  // Takes the raw text, so rows can pass an empty, broken or non-object one; those add nothing.
  // Members of a valid object go into the payload, except that type and text move to the input,
  // where a stored RespondType or RespondText wins: type "U" with RespondType "T" gives "T". An
  // "input" member replaces the whole input before the type is written, so {"input":{"q":1}} ends
  // as {"q":1,"type":"T"} with no directive or dialog id.
  const auto respond = [](const char* params) {
    return [params](Gen& g) { return g.getRequestToRespondRequest(params); };
  };
  // The key names the member of info that is copied into the header under the same name. From
  // {"attributes":{"x":[1]},"other":2} and "attributes" only the first member is taken; if the
  // info lacks that member, the header gets a null. A null info, written here as nullptr, or an
  // empty key adds nothing.
  const auto update_info = [](const char* info, const char* key) {
    return [info, key](Gen& g) {
      return g.getUpdateInfoRequest(info == nullptr ? Json::Value() : ParseJsonOrFail(info), key);
    };
  };
  // The message serves as the base of the request. Its header and payload members stay, but
  // action, streaming, task_id and the input's dialog_id are overwritten, and other top-level
  // members such as "extra" are dropped. A header or payload that is not an object is replaced by
  // a new one.
  const auto custom = [](const char* message) {
    return [message](Gen& g) { return g.getCustomRequest(ParseJsonOrFail(message)); };
  };
  const auto avatar = [](Gen& g) { return g.getAvatarStateChangedRequest(); };

  // Member order in the expected texts carries no meaning: start_nothing_set lists action before
  // streaming, HDR the other way round. Values and the set of members do count, so an extra member
  // fails the row. Unset ids must be left out altogether rather than sent as empty strings, as
  // start_nothing_set and continue_without_ids show.
  return {
      // Start with its defaults; app and workspace ids only here, in full.
      {"start_defaults", ids, start,
       "{" HDR("run-task") R"(,"payload":{)" START_INPUT "," DEFAULT_START_REST
                           R"(,"parameters":{}}})"},
      {"start_nothing_set", none, start,
       R"({"header":{"action":"run-task","streaming":"duplex"},"payload":{"input":)"
       R"({"directive":"Start"},)" DEFAULT_START_REST R"(,"parameters":{}}})"},
      {"start_extended",
       with({{"Start_upstream", R"({"type":"AudioOnly"})"},
             {"upstream", R"({"type":"plain"})"},
             {"downstream", R"({"voice":"v1"})"},
             {"dialog_attributes", R"({"prompt":"p"})"},
             {"client_info", R"({"device":{"id":"x"}})"},
             {"biz_params", R"({"b":[1]})"},
             {"task_group", R"("group2")"},
             {"Start_model", R"("model2")"},
             {"function", "null"}}),
       start,
       "{" HDR(
           "run-task") R"(,"payload":{)" START_INPUT
                       R"(,"task_group":"group2","task":"multimodal-generation","function":null,)"
                       R"("model":"model2","parameters":{"upstream":{"type":"AudioOnly"},"downstream":)"
                       R"({"voice":"v1"},"dialog_attributes":{"prompt":"p"},"client_info":{"device":{"id":"x"}},)"
                       R"("biz_params":{"b":[1]}}}})"},
      {"stop", ids, stop, "{" HDR("finish-task") R"(,"payload":{"model":"",)" INPUT("Stop") "}}"},
      {"send_speech", with({{"upstream", R"({"u":1})"}}), send_speech, CONTINUE_ONLY("SendSpeech")},
      {"stop_speech", ids, stop_speech, CONTINUE_ONLY("StopSpeech")},
      {"request_to_speak", ids, request_to_speak, CONTINUE_ONLY("RequestToSpeak")},
      {"listening_started", ids, listening_started, CONTINUE_ONLY("LocalRespondingStarted")},
      {"listening_ended", ids, [](Gen& g) { return g.getLocalRespondingEndedRequest(); },
       CONTINUE_ONLY("LocalRespondingEnded")},
      {"started_received", ids, [](Gen& g) { return g.getStartedReceivedRequest(); },
       CONTINUE_ONLY("StartedReceived")},
      {"heart_beat", ids, [](Gen& g) { return g.getHeartBeatRequest(); },
       CONTINUE_ONLY("HeartBeat")},
      {"continue_without_ids", none, send_speech,
       R"({"header":{"action":"continue-task","streaming":"duplex"},)"
       R"("payload":{"input":{"directive":"SendSpeech"}}})"},
      {"avatar_unset", ids, avatar,
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "AvatarStateChanged") R"(,"from_state":0,"seq_id":0,"to_state":0}})"},
      {"avatar_set", values({{"FromState", "1"}, {"SeqId", "12"}, {"ToState", "3"}}), avatar,
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "AvatarStateChanged") R"(,"from_state":1,"seq_id":12,"to_state":3}})"},
      // Stored but read by no command.
      {"unused_values",
       values({{"Mode", "duplex"},
               {"UserAgent", "ua"},
               {"SdkVersion", "1"},
               {"DeviceId", "dv"},
               {"RequestId", "r"},
               {"NameSpace", "n"},
               {"Name", "nm"}}),
       stop, "{" HDR("finish-task") R"(,"payload":{"model":"",)" INPUT("Stop") "}}"},

      {"respond_params", values({{"RespondType", "T"}, {"RespondText", "X"}}),
       respond(R"({"parameters":{"p":1},"type":"U","text":"V","extra":[1]})"),
       "{" HDR(
           "continue-task") R"(,"payload":{"input":{"directive":"RequestToRespond",)"
                            R"("dialog_id":"d-1","type":"T","text":"X"},"parameters":{"p":1},"extra":[1]}})"},
      {"respond_nothing", ids, respond(""), CONTINUE_ONLY("RequestToRespond")},
      {"respond_unparsable", values({{"RespondText", "X"}}), respond("{oops"),
       "{" HDR("continue-task") R"(,"payload":{"input":{"directive":"RequestToRespond",)"
                                R"("dialog_id":"d-1","text":"X"}}})"},
      {"respond_input_replaced", values({{"RespondType", "T"}}), respond(R"({"input":{"q":1}})"),
       "{" HDR("continue-task") R"(,"payload":{"input":{"q":1,"type":"T"}}})"},
      {"respond_array", values({{"RespondType", "T"}}), respond("[1,2]"),
       "{" HDR("continue-task") R"(,"payload":{"input":{"directive":"RequestToRespond",)"
                                R"("dialog_id":"d-1","type":"T"}}})"},

      // UpdateInfo: "parameters" is the base the three members merge into.
      {"update_info_merge", with({{"parameters", R"({"a":1})"}, {"images", R"(["i1"])"}}),
       update_info(nullptr, ""),
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "UpdateInfo") R"(,"parameters":{"a":1,"images":["i1"]}}})"},
      {"update_info_images_only", with({{"images", R"(["i1"])"}}), update_info(nullptr, ""),
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "UpdateInfo") R"(,"parameters":{"images":["i1"]}}})"},
      {"update_info_nothing", with({{"upstream", R"({"u":1})"}}), update_info(nullptr, ""),
       CONTINUE_ONLY("UpdateInfo")},
      {"update_info_specific_first",
       with({{"parameters", R"({"a":1})"},
             {"UpdateInfo_parameters", R"({"b":2})"},
             {"client_info", R"({"c":3})"},
             {"UpdateInfo_biz_params", R"({"z":4})"},
             {"biz_params", R"({"no":5})"}}),
       update_info(nullptr, ""),
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "UpdateInfo") R"(,"parameters":{"b":2,"client_info":{"c":3},"biz_params":{"z":4}}}})"},
      {"update_info_parameters_not_object",
       with({{"parameters", R"("flat")"}, {"images", R"(["i1"])"}}), update_info(nullptr, ""),
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "UpdateInfo") R"(,"parameters":{"images":["i1"]}}})"},
      {"update_info_parameters_only", with({{"parameters", R"("flat")"}}), update_info(nullptr, ""),
       "{" HDR("continue-task") R"(,"payload":{)" INPUT("UpdateInfo") R"(,"parameters":"flat"}})"},
      {"update_info_attributes", ids,
       update_info(R"({"attributes":{"x":[1]},"other":2})", "attributes"),
       R"({"header":{"task_id":"t-1","streaming":"duplex","action":"continue-task",)"
       R"("attributes":{"x":[1]}},"payload":{)" INPUT("UpdateInfo") "}}"},
      {"update_info_missing_member", ids, update_info(R"({"other":2})", "attributes"),
       R"({"header":{"task_id":"t-1","streaming":"duplex","action":"continue-task",)"
       R"("attributes":null},"payload":{)" INPUT("UpdateInfo") "}}"},
      {"update_info_key_null_info", ids, update_info(nullptr, "attributes"),
       CONTINUE_ONLY("UpdateInfo")},
      {"update_info_empty_key", ids, update_info(R"({"attributes":1})", ""),
       CONTINUE_ONLY("UpdateInfo")},

      // Custom message: its own members kept, no directive added.
      {"custom", ids,
       custom(R"({"header":{"h":1,"action":"run-task","streaming":"no","task_id":"old"},)"
              R"("payload":{"p":2,"input":{"q":3,"dialog_id":"old"}},"extra":1})"),
       R"({"header":{"h":1,"action":"continue-task","streaming":"duplex","task_id":"t-1"},)"
       R"("payload":{"p":2,"input":{"q":3,"dialog_id":"d-1"}}})"},
      {"custom_keeps_own_directive", ids, custom(R"({"payload":{"input":{"directive":"Mine"}}})"),
       "{" HDR("continue-task") R"(,"payload":{"input":{"directive":"Mine","dialog_id":"d-1"}}})"},
      {"custom_empty", ids, custom("{}"),
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1"}}})"},
      {"custom_header_not_object", ids, custom(R"({"header":"h","payload":{"p":1}})"),
       "{" HDR("continue-task") R"(,"payload":{"p":1,"input":{"dialog_id":"d-1"}}})"},
      {"custom_payload_not_object", ids, custom(R"({"header":{"h":1},"payload":[1]})"),
       R"({"header":{"h":1,"task_id":"t-1","streaming":"duplex","action":"continue-task"},)"
       R"("payload":{"input":{"dialog_id":"d-1"}}})"},
      {"custom_not_object", ids, custom(R"("text")"),
       "{" HDR("continue-task") R"(,"payload":{"input":{"dialog_id":"d-1"}}})"},

      // The rule: only object values, kept under their full names; Start, Stop,
      // SendSpeech, StopSpeech and RequestToSpeak only.
      {"rule_start_object", with({{"Start_cfg", R"({"o":1})"}}, R"({"payload":["Start_cfg"]})"),
       start,
       "{" HDR("run-task") R"(,"payload":{)" START_INPUT "," DEFAULT_START_REST
                           R"(,"parameters":{},"Start_cfg":{"o":1}}})"},
      {"rule_start_string", with({{"Start_cfg", R"("s")"}}, R"({"payload":["Start_cfg"]})"), start,
       "{" HDR("run-task") R"(,"payload":{)" START_INPUT "," DEFAULT_START_REST
                           R"(,"parameters":{}}})"},
      {"rule_send_speech",
       with({{"SendSpeech_x", R"({"v":5})"}}, R"({"payload":["SendSpeech_x"]})"), send_speech,
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "SendSpeech") R"(,"SendSpeech_x":{"v":5}}})"},
      {"rule_send_speech_number", with({{"SendSpeech_x", "5"}}, R"({"payload":["SendSpeech_x"]})"),
       send_speech, CONTINUE_ONLY("SendSpeech")},
      {"rule_stop_speech",
       with({{"StopSpeech_x", R"({"v":5})"}}, R"({"payload":["StopSpeech_x"]})"), stop_speech,
       "{" HDR("continue-task") R"(,"payload":{)" INPUT(
           "StopSpeech") R"(,"StopSpeech_x":{"v":5}}})"},
      {"rule_request_to_speak",
       with({{"RequestToSpeak_x", R"({"v":5})"}}, R"({"header":["RequestToSpeak_x"]})"),
       request_to_speak,
       R"({"header":{"task_id":"t-1","streaming":"duplex","action":"continue-task",)"
       R"("RequestToSpeak_x":{"v":5}},"payload":{)" INPUT("RequestToSpeak") "}}"},
      {"rule_stop_new_member", with({{"Stop_s", R"({"v":5})"}}, R"({"tail":["Stop_s","Start_s"]})"),
       stop,
       "{" HDR("finish-task") R"(,"payload":{"model":"",)" INPUT(
           "Stop") R"(},"tail":{"Stop_s":{"v":5}}})"},
      {"rule_other_directive_only",
       with({{"SendSpeech_x", R"({"v":5})"}}, R"({"payload":["SendSpeech_x"]})"), stop_speech,
       CONTINUE_ONLY("StopSpeech")},
      {"rule_not_on_listening_started",
       with({{"LocalRespondingStarted_x", R"({"v":5})"}},
            R"({"payload":["LocalRespondingStarted_x"]})"),
       listening_started, CONTINUE_ONLY("LocalRespondingStarted")},
      {"rule_not_on_respond",
       with({{"RequestToRespond_x", R"({"v":5})"}}, R"({"payload":["RequestToRespond_x"]})"),
       respond(""), CONTINUE_ONLY("RequestToRespond")},
      {"rule_value_string", with({{"SendSpeech_x", R"({"v":5})"}}, R"({"payload":"SendSpeech_x"})"),
       send_speech, CONTINUE_ONLY("SendSpeech")},
  };
}

// Collects all rows before comparing, so that the comparison is a single call. The three vectors
// are filled in step, and the same index must mean the same row in each.
TEST(KestrumRequestGeneratorTest, GoldenRequestsMatchPythonsJson) {
  const std::vector<GoldenCase> cases = GoldenCases();
  std::vector<std::string> labels;
  std::vector<std::string> expected;
  std::vector<std::string> texts;
  for (const GoldenCase& c : cases) {
    // A new generator for each row keeps ids, extend parameters and rules from leaking into the
    // next one.
    Gen generator;
    c.setup(generator);
    const std::string text = c.build(generator);
    // Compact and without any line feed, the final one included.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.label;
    labels.push_back(c.label);
    expected.push_back(c.expected);
    texts.push_back(text);
  }
  testing::ExpectPythonsJson(labels, expected, texts);
}

// Keys must match exactly: "appId" fails on case and "TaskId " on its trailing space.
TEST(KestrumRequestGeneratorTest, SetParamTakesOnlyItsKeys) {
  const char* const kTaken[] = {"RequestId",   "NameSpace",   "Name",       "AppId",
                                "WorkspaceId", "DialogId",    "TaskId",     "UserAgent",
                                "RespondType", "RespondText", "SdkVersion", "DeviceId",
                                "Mode",        "FromState",   "SeqId",      "ToState"};
  // The value "v" is used for the numeric keys as well, so FromState, SeqId and ToState return 0
  // even for text that is not a number.
  for (const char* key : kTaken) {
    Gen generator;
    EXPECT_EQ(generator.setParam(key, "v"), 0) << key;
  }
  const char* const kRefused[] = {"ApiKey", "apikey", "Token", "Appkey", "appId", "", "TaskId "};
  for (const char* key : kRefused) {
    Gen generator;
    // Building Start before and after the refused call shows that -1 also means nothing was stored
    // where Start would pick it up.
    const std::string before = generator.getStartRequest();
    EXPECT_EQ(generator.setParam(key, "secret-value"), -1) << key;
    const std::string after = generator.getStartRequest();
    EXPECT_EQ(after, before) << key;
    EXPECT_EQ(after.find("secret-value"), std::string::npos) << key;
  }
}

// Guards against builders that write to the stored values while reading them. With JsonCpp,
// operator[] on a non-const object inserts a null member for a name that is not there, so a
// careless lookup would show up here as an additional extend parameter.
TEST(KestrumRequestGeneratorTest, BuildingChangesNoValue) {
  Gen generator;
  SetIds(generator);
  generator.setParam("RespondType", "T");
  generator.setExtendParam("Start_present", ParseJsonOrFail(R"({"o":1})"));
  // Two of the names have no extend parameter behind them, which makes the builders look up absent
  // members; the third is present, so the rule step also has something to add.
  generator.setExtendRule(
      ParseJsonOrFail(R"({"payload":["Start_absent","SendSpeech_absent","Start_present"]})"));
  const std::string start = generator.getStartRequest();
  const std::string respond = generator.getRequestToRespondRequest("");
  // The results are dropped because only side effects matter here: other commands run between the
  // two builds of Start and of RequestToRespond, which must come out the same.
  generator.getSendSpeechRequest();
  generator.getCustomRequest(ParseJsonOrFail("{}"));
  EXPECT_EQ(generator.getStartRequest(), start);
  EXPECT_EQ(generator.getRequestToRespondRequest(""), respond);
  EXPECT_EQ(ParseJsonOrFail(start)["header"]["task_id"].asString(), "t-1");
  // Compares the complete list of names, so a stray Start_absent or SendSpeech_absent fails it.
  EXPECT_EQ(generator.extendParams().getMemberNames(), std::vector<std::string>{"Start_present"});
}

TEST(KestrumRequestGeneratorTest, StartedReceivedAndListeningStartedDifferOnlyInTheDirective) {
  Gen generator;
  SetIds(generator);
  Json::Value started_received = ParseJsonOrFail(generator.getStartedReceivedRequest());
  Json::Value listening_started = ParseJsonOrFail(generator.getLocalRespondingStartedRequest());
  EXPECT_EQ(started_received["payload"]["input"]["directive"].asString(), "StartedReceived");
  // The directive is checked first and then removed from both documents, so the final comparison
  // covers everything else in them.
  started_received["payload"]["input"].removeMember("directive");
  listening_started["payload"]["input"].removeMember("directive");
  EXPECT_EQ(started_received, listening_started);
}

TEST(KestrumRequestGeneratorTest, LogsShowAtMostFourCharactersOfTheIds) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  Gen generator;
  SetIds(generator);
  generator.setExtendParam("Start_upstream", ParseJsonOrFail(R"({"u":1})"));
  generator.setExtendParam("downstream", ParseJsonOrFail(R"({"d":2})"));
  generator.setExtendParam("Start_cfg", ParseJsonOrFail(R"({"o":1})"));
  generator.setExtendRule(ParseJsonOrFail(R"({"payload":["Start_cfg"]})"));
  // Drops what the setters logged, so the checks that follow concern only the output of
  // getStartRequest.
  capture.Clear();
  const std::string start = generator.getStartRequest();
  // The request has to hold the full id; otherwise its absence from the log would prove nothing
  // about the cut.
  EXPECT_NE(start.find(kAppId), std::string::npos);
  // A1B2C3D4 is logged as A1B2 and WS01X as WS01. The next two checks make sure that no other line
  // of the same build shows an id in full.
  EXPECT_TRUE(capture.Contains("name:Start app_id:A1B2 workspace_id:WS01")) << capture.Text();
  EXPECT_FALSE(capture.Contains(kAppId)) << capture.Text();
  EXPECT_FALSE(capture.Contains(kWorkspaceId)) << capture.Text();
  // The wording tells which lookup succeeded: "special key" for a name with the directive prefix,
  // plain "key" for one without.
  EXPECT_TRUE(capture.Contains(R"(add special key:Start_upstream val:{"u":1})")) << capture.Text();
  EXPECT_TRUE(capture.Contains(R"(add key:downstream val:{"d":2})")) << capture.Text();
  EXPECT_TRUE(capture.Contains("now add json about (payload) in addAllCustomParams"));
  EXPECT_FALSE(capture.Contains("at addAllCustomParams.")) << capture.Text();

  // From here on only the log of the RequestToRespond build is looked at.
  capture.Clear();
  generator.getRequestToRespondRequest(R"({"x":1})");
  EXPECT_TRUE(capture.Contains(R"(Input {"x":1})")) << capture.Text();
  // The check on "Input" above ensures that at least one piece was captured, so this loop cannot
  // pass by being empty.
  for (const auto& piece : capture.Pieces()) {
    EXPECT_NE(piece.tag.find("KestrumRequestGenerator"), std::string::npos) << piece.text;
  }
}

// The WebSocket chain's parameters and this generator build the same text,
// byte for byte, for every command they share, as long as no rule is set (the
// rule step differs).
TEST(KestrumRequestGeneratorTest, AgreesWithTheWebSocketChainsParameters) {
  // Both objects get the same values below, so any difference in the text comes from how they
  // build it.
  KestrumRequestParam param;
  Gen generator;
  for (const auto& kv :
       std::vector<std::pair<const char*, const char*>>{{"TaskId", "t-42"},
                                                        {"DialogId", "d-9"},
                                                        {"AppId", kAppId},
                                                        {"WorkspaceId", kWorkspaceId},
                                                        {"RespondType", "T"},
                                                        {"RespondText", "X"}}) {
    // Asserted rather than expected: if one side refused a key, the two would hold different state
    // and every later comparison would be misleading.
    ASSERT_EQ(param.setParam(kv.first, kv.second), 0);
    ASSERT_EQ(generator.setParam(kv.first, kv.second), 0);
  }
  // Chosen to exercise the lookup on both sides: upstream exists with and without its prefix, task
  // replaces a default of Start, and client_info, images and UpdateInfo_biz_params end up in the
  // parameters of UpdateInfo.
  for (const auto& kv : std::vector<std::pair<const char*, const char*>>{
           {"Start_upstream", R"({"type":"AudioOnly"})"},
           {"upstream", R"({"type":"plain"})"},
           {"client_info", R"({"c":1})"},
           {"task", R"("t2")"},
           {"images", R"(["i"])"},
           {"UpdateInfo_biz_params", R"({"b":2})"}}) {
    param.setExtendParam(kv.first, ParseJsonOrFail(kv.second));
    generator.setExtendParam(kv.first, ParseJsonOrFail(kv.second));
  }
  // Both sides get this same literal. Its type "U" conflicts with the stored RespondType "T", so
  // they must also agree on which one wins.
  const char* kRespond = R"({"parameters":{"p":1},"type":"U","extra":[1]})";
  const char* kCustom = R"({"header":{"h":1},"payload":{"p":2,"input":{"q":3}}})";

  struct Pair {
    const char* label;
    std::function<std::string()> websocket;
    std::function<std::string()> rtc;
  };
  // The closures refer to param and generator by reference and run only in the loop below, in list
  // order. The two setParam calls inside them therefore happen after the earlier rows have been
  // built.
  const std::vector<Pair> pairs = {
      {"start", [&] { return param.getStartCommand(); },
       [&] { return generator.getStartRequest(); }},
      {"stop", [&] { return param.getStopCommand(); }, [&] { return generator.getStopRequest(); }},
      {"send_speech", [&] { return param.getSendHumanSpeechCommand(); },
       [&] { return generator.getSendSpeechRequest(); }},
      {"stop_speech", [&] { return param.getStopHumanSpeechCommand(); },
       [&] { return generator.getStopSpeechRequest(); }},
      {"request_to_speak", [&] { return param.getHumanRequestToSpeakCommand(); },
       [&] { return generator.getRequestToSpeakRequest(); }},
      {"listening_started", [&] { return param.getHumanListeningStartedCommand(); },
       [&] { return generator.getLocalRespondingStartedRequest(); }},
      {"listening_ended", [&] { return param.getHumanListeningEndedCommand(); },
       [&] { return generator.getLocalRespondingEndedRequest(); }},
      {"heart_beat", [&] { return param.getHeartBeatCommand(); },
       [&] { return generator.getHeartBeatRequest(); }},
      // Without an extend parameter "parameters" both put the same members in.
      {"update_info", [&] { return param.getUpdateInfoCommand(Json::Value(), ""); },
       [&] { return generator.getUpdateInfoRequest(Json::Value(), ""); }},
      {"request_to_respond",
       [&] {
         // This side reads the parameters from a stored value instead of an argument, so they must
         // be set before the command is built.
         param.setParam("RequestToRespondParams", kRespond);
         return param.getRequestToRespondCommand();
       },
       [&] { return generator.getRequestToRespondRequest(kRespond); }},
      {"custom",
       [&] {
         // Here the message is handed over as text, whereas the generator receives it already
         // parsed; both routes must lead to the same request.
         param.setParam("CustomMessage", kCustom);
         return param.getCustomMessageCommand();
       },
       [&] { return generator.getCustomRequest(ParseJsonOrFail(kCustom)); }},
  };
  for (const Pair& p : pairs) {
    const std::string ws_text = p.websocket();
    // Without this, two empty strings would count as agreement.
    ASSERT_FALSE(ws_text.empty()) << p.label;
    // A plain string comparison, so member order and spacing count here, unlike in the golden
    // table.
    EXPECT_EQ(p.rtc(), ws_text) << p.label;
  }
}

}  // namespace
}  // namespace redezur
