/*
 * Pins down the JSON text DuplexRequestGeneratorV2 builds for its voice chat requests, and the
 * state it keeps between builds. The golden table pairs a setup with a build call and the expected
 * text; one loop runs every case on a fresh generator and then puts the request id drawn by that
 * build into the expectation, so the id has to be read after the build. Further tests cover fresh
 * ids, accepted keys, values that persist, rule look-ups and log lines. The last two set the
 * generator beside DuplexRequestParamV2, first where both give equal JSON apart from the id
 * member, then where they differ.
 */
#include "dialog/mode2_voicechat/duplex_request_generator_v2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialog/mode2_voicechat/duplex_request_param_v2.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_test_text.h"
#include "testing/dialog/golden_json.h"

namespace redezur {
namespace {

using testing::ExpectPythonsJson;
using testing::IsHex32;
using testing::ParseJsonOrFail;
using testing::ReplaceAll;

using Gen = DuplexRequestGeneratorV2;

// Every value a command can carry, each set by its key.
void SetAll(Gen& g) {
  // The golden texts below repeat these values literally, so a change here has to be made in the
  // HDR macro, in kFullStartPayload and in the affected table rows as well.
  g.setParam("TaskId", "t-1");
  g.setParam("DialogId", "d-1");
  g.setParam("UserAgent", "ua/1");
  g.setParam("DeviceId", "dev-1");
  g.setParam("SdkVersion", "2.0.1");
  g.setParam("Mode", "duplex");
  // A name prefixed with the request's own name beats the plain one. Both are set with different
  // values so the winner shows: Start must carry {"a":"special"} under the key dialog_attributes,
  // without the prefix, and never {"a":"plain"}.
  g.setExtendParam("Start_dialog_attributes", ParseJsonOrFail(R"({"a":"special"})"));
  g.setExtendParam("dialog_attributes", ParseJsonOrFail(R"({"a":"plain"})"));
  g.setExtendParam("advanced_attributes", ParseJsonOrFail(R"({"x":[1,2]})"));
  // Set although no golden text contains it, so a request that began to copy client_info would
  // fail its case.
  g.setExtendParam("client_info", ParseJsonOrFail(R"({"c":1})"));
  g.setExtendParam("extra_info", Json::Value("plain-extra"));
  // Only SendSpeech has its own extra_info here. It sends {"s":1}, while StopSpeech and UpdateInfo
  // fall back to "plain-extra".
  g.setExtendParam("SendSpeech_extra_info", ParseJsonOrFail(R"({"s":1})"));
  g.setExtendParam("context", ParseJsonOrFail(R"({"k":true})"));
  // Works the same way for context: UpdateInfo sends {"u":1}, while SendSpeech and StopSpeech send
  // the plain {"k":true}.
  g.setExtendParam("UpdateInfo_context", ParseJsonOrFail(R"({"u":1})"));
}

// One row of the golden table. The setup runs first on a new generator, then build is called once
// on the same one, so a row depends on no other row and the order of rows has no effect.
struct GoldenCase {
  const char* label;
  std::function<void(Gen&)> setup;
  std::function<std::string(Gen&)> build;
  // Written from the command descriptions, members in any order; "@RID@"
  // stands for the request id the text was built with. Empty: the operation
  // gives the empty text.
  std::string expected;
};

// Headers of a generator with every value set, and of one with none.
#define HDR(NAME)                                                                     \
  R"("header":{"task_id":"t-1","dialog_id":"d-1","request_id":"@RID@","name":")" NAME \
  R"(","namespace":"VoiceChat"})"
// With nothing set, task_id and dialog_id are left out altogether rather than sent as empty
// strings, while the namespace still appears with its default. NAME must be a string literal in
// both macros, because the text is joined from adjacent literals at compile time.
#define BARE_HDR(NAME) \
  R"("header":{"namespace":"VoiceChat","name":")" NAME R"(","request_id":"@RID@"})"

// Builds the table from small factories that return closures. The closures outlive this function,
// so they capture by value; the captured const char pointers stay valid because the rows pass
// string literals.
std::vector<GoldenCase> GoldenCases() {
  const auto none = [](Gen&) {};
  const auto all = [](Gen& g) { SetAll(g); };
  // Runs two setups in order on one generator, so the second can add to or override what the first
  // has set.
  const auto then = [](std::function<void(Gen&)> first, std::function<void(Gen&)> more) {
    return [first, more](Gen& g) {
      first(g);
      more(g);
    };
  };
  // Sets every value, then the extra parameters, then the rule. The rule maps a top-level member
  // of the request to a list of extend parameter names: {"payload":["Stop_reason"]} with
  // Stop_reason set to {"r":"x"} gives Stop the payload {"Stop_reason":{"r":"x"}}. Names without
  // the request's prefix are skipped, as are values that are not objects, and a member the request
  // lacks, such as extra, is created.
  const auto rule = [](const char* rule_text,
                       std::vector<std::pair<const char*, const char*>> ext) {
    return [rule_text, ext](Gen& g) {
      SetAll(g);
      for (const auto& e : ext) g.setExtendParam(e.first, ParseJsonOrFail(e.second));
      g.setExtendRule(ParseJsonOrFail(rule_text));
    };
  };
  const auto start = [](Gen& g) { return g.getStartRequest(); };
  const auto stop = [](Gen& g) { return g.getStopRequest(); };
  const auto send_speech = [](Gen& g) { return g.getSendSpeechRequest(); };
  const auto stop_speech = [](Gen& g) { return g.getStopSpeechRequest(); };
  const auto request_to_speak = [](Gen& g) { return g.getRequestToSpeakRequest(); };
  // The argument is JSON text that becomes the payload as it is, including members such as extra.
  // An empty or unparsable text makes the generator fall back to the RespondType and RespondText
  // values, each an empty string when unset.
  const auto respond = [](const char* params) {
    return [params](Gen& g) { return g.getRequestToRespondRequest(params); };
  };
  // The key names the member of info that is copied into the header; the other members of info are
  // dropped. A key that info lacks still gives a header member, with the value null, whereas an
  // empty key adds none. A null info pointer stands for a JSON null here, since there is no text
  // to parse.
  const auto update_info = [](const char* info, const char* key) {
    return [info, key](Gen& g) {
      return g.getUpdateInfoRequest(info == nullptr ? Json::Value() : ParseJsonOrFail(info), key);
    };
  };
  // A custom message keeps its own name, namespace, payload and unknown header members, but its
  // request id is always replaced, and set task and dialog ids overwrite or join its header. A
  // missing namespace is filled in; a missing name or payload is not. A message that is not an
  // object, such as [1,2], is discarded and only a fresh header remains.
  const auto custom = [](const char* message) {
    return [message](Gen& g) { return g.getCustomRequest(ParseJsonOrFail(message)); };
  };
  // This is a pointer and not a macro, so it can't join the literals around it. Rows that use it
  // start from a std::string and append with plus.
  const char* kFullStartPayload =
      R"("payload":{"user_agent":"ua/1","device_id":"dev-1","sdk_version":"2.0.1","mode":"duplex",)"
      R"("dialog_attributes":{"a":"special"},"advanced_attributes":{"x":[1,2]}})";

  return {
      // Every request with every value set: no type, client_info or dialog_id in
      // the Start payload; the dialog id rides in the header.
      {"start", all, start, std::string("{" HDR("Start") ",") + kFullStartPayload + "}"},
      {"stop", all, stop, "{" HDR("Stop") R"(,"payload":{}})"},
      {"stop_nothing_set", none, stop, "{" BARE_HDR("Stop") R"(,"payload":{}})"},
      {"started_received_nothing_set", none, [](Gen& g) { return g.getStartedReceivedRequest(); },
       "{" BARE_HDR("StartedReceived") "}"},
      {"send_speech", all, send_speech,
       "{" HDR("SendSpeech") R"(,"payload":{"extra_info":{"s":1},"context":{"k":true}}})"},
      {"stop_speech", all, stop_speech,
       "{" HDR("StopSpeech") R"(,"payload":{"extra_info":"plain-extra","context":{"k":true}}})"},
      {"request_to_speak", all, request_to_speak, "{" HDR("RequestToSpeak") R"(,"payload":{}})"},
      {"respond_params", all, respond(R"({"type":"prompt","text":"hi","extra":{"n":1}})"),
       "{" HDR("RequestToRespond") R"(,"payload":{"type":"prompt","text":"hi","extra":{"n":1}}})"},
      {"respond_unset", none, respond(""),
       "{" BARE_HDR("RequestToRespond") R"(,"payload":{"text":"","type":""}})"},
      {"respond_values",
       then(all,
            [](Gen& g) {
              // These stored values reach the payload only because the row passes an empty params
              // text; a parsable one would take their place.
              g.setParam("RespondType", "transcript");
              g.setParam("RespondText", "hello");
            }),
       respond(""),
       "{" HDR("RequestToRespond") R"(,"payload":{"type":"transcript","text":"hello"}})"},
      {"respond_unparsable", then(all, [](Gen& g) { g.setParam("RespondType", "transcript"); }),
       respond("{not json"),
       "{" HDR("RequestToRespond") R"(,"payload":{"type":"transcript","text":""}})"},
      {"listening_started", all, [](Gen& g) { return g.getLocalRespondingStartedRequest(); },
       "{" HDR("LocalRespondingStarted") R"(,"payload":{}})"},
      {"listening_ended", all, [](Gen& g) { return g.getLocalRespondingEndedRequest(); },
       "{" HDR("LocalRespondingEnded") R"(,"payload":{}})"},
      {"avatar_unset", none, [](Gen& g) { return g.getAvatarStateChangedRequest(); },
       "{" BARE_HDR(
           "AvatarStateChanged") R"(,"payload":{"from_state":0,"seq_id":0,"to_state":0}})"},
      {"avatar_set",
       then(all,
            [](Gen& g) {
              // The values are set as strings but must come out as JSON numbers: "12" becomes 12
              // without quotes. Unset ones are sent as 0, as the avatar_unset row shows.
              g.setParam("FromState", "1");
              g.setParam("SeqId", "12");
              g.setParam("ToState", "3");
            }),
       [](Gen& g) { return g.getAvatarStateChangedRequest(); },
       "{" HDR("AvatarStateChanged") R"(,"payload":{"from_state":1,"seq_id":12,"to_state":3}})"},
      {"started_received", all, [](Gen& g) { return g.getStartedReceivedRequest(); },
       "{" HDR("StartedReceived") "}"},
      {"update_info", all, update_info(R"({"attributes":{"volume":5},"other":1})", "attributes"),
       R"({"header":{"task_id":"t-1","dialog_id":"d-1","request_id":"@RID@","name":"UpdateInfo",)"
       R"("namespace":"VoiceChat","attributes":{"volume":5}},)"
       R"("payload":{"extra_info":"plain-extra","context":{"u":1}}})"},
      {"update_info_missing_member", none, update_info(R"({"other":1})", "attributes"),
       R"({"header":{"namespace":"VoiceChat","name":"UpdateInfo","request_id":"@RID@",)"
       R"("attributes":null},"payload":{}})"},
      {"update_info_empty_key", none, update_info(nullptr, ""),
       "{" BARE_HDR("UpdateInfo") R"(,"payload":{}})"},
      {"custom", all,
       custom(R"({"header":{"name":"X","namespace":"Y","request_id":"old","task_id":"old-t",)"
              R"("h":1},"payload":{"a":1}})"),
       R"({"header":{"name":"X","namespace":"Y","request_id":"@RID@","dialog_id":"d-1",)"
       R"("task_id":"t-1","h":1},"payload":{"a":1}})"},
      {"custom_without_payload", all, custom(R"({"header":{"name":"X"}})"),
       R"({"header":{"name":"X","namespace":"VoiceChat","request_id":"@RID@","dialog_id":"d-1",)"
       R"("task_id":"t-1"}})"},
      {"custom_without_header", none, custom(R"({"payload":{"p":[true]}})"),
       R"({"header":{"namespace":"VoiceChat","request_id":"@RID@"},"payload":{"p":[true]}})"},
      {"custom_not_an_object", none, custom("[1,2]"),
       R"({"header":{"namespace":"VoiceChat","request_id":"@RID@"}})"},
      {"heart_beat", all, [](Gen& g) { return g.getHeartBeatRequest(); }, ""},
      {"empty_namespace", [](Gen& g) { g.setParam("NameSpace", ""); }, stop,
       R"({"header":{"namespace":"","name":"Stop","request_id":"@RID@"},"payload":{}})"},

      // The rule: only object values, kept under their full names, Start and Stop only.
      {"rule_start_object", rule(R"({"payload":["Start_foo"]})", {{"Start_foo", R"({"o":1})"}}),
       start,
       std::string("{" HDR("Start") ",") +
           ReplaceAll(kFullStartPayload, R"("mode":"duplex",)",
                      R"("mode":"duplex","Start_foo":{"o":1},)") +
           "}"},
      {"rule_start_string", rule(R"({"payload":["Start_foo"]})", {{"Start_foo", R"("str")"}}),
       start, std::string("{" HDR("Start") ",") + kFullStartPayload + "}"},
      {"rule_stop",
       rule(R"({"payload":["Stop_reason","reason","Start_x"]})", {{"Stop_reason", R"({"r":"x"})"},
                                                                  {"reason", R"({"no":1})"},
                                                                  {"Start_x", R"({"no":2})"}}),
       stop, "{" HDR("Stop") R"(,"payload":{"Stop_reason":{"r":"x"}}})"},
      {"rule_new_member", rule(R"({"extra":["Stop_e"]})", {{"Stop_e", R"({"q":1})"}}), stop,
       "{" HDR("Stop") R"(,"payload":{},"extra":{"Stop_e":{"q":1}}})"},
      {"rule_not_on_send_speech",
       rule(R"({"payload":["SendSpeech_x"]})", {{"SendSpeech_x", R"({"o":1})"}}), send_speech,
       "{" HDR("SendSpeech") R"(,"payload":{"extra_info":{"s":1},"context":{"k":true}}})"},
      {"rule_not_on_request_to_speak",
       rule(R"({"payload":["RequestToSpeak_x"]})", {{"RequestToSpeak_x", R"({"o":1})"}}),
       request_to_speak, "{" HDR("RequestToSpeak") R"(,"payload":{}})"},
      {"rule_value_not_array",
       rule(R"({"payload":"Stop_reason"})", {{"Stop_reason", R"({"r":1})"}}), stop,
       "{" HDR("Stop") R"(,"payload":{}})"},
      {"rule_not_object", rule(R"(["Stop_reason"])", {{"Stop_reason", R"({"r":1})"}}), stop,
       "{" HDR("Stop") R"(,"payload":{}})"},
  };
}

// Runs the whole table, collecting the non-empty results so that the comparison with Python's
// output is made in one call at the end.
TEST(DuplexRequestGeneratorV2Test, GoldenRequestsMatchPythonsJson) {
  const std::vector<GoldenCase> cases = GoldenCases();
  // The three lists run in parallel: index i has to mean the same case in each, so a case adds to
  // all of them or to none.
  std::vector<std::string> labels;
  std::vector<std::string> expected;
  std::vector<std::string> bodies;
  for (const GoldenCase& c : cases) {
    // A new generator per case keeps the values and rules of one row out of the next.
    Gen generator;
    c.setup(generator);
    const std::string text = c.build(generator);
    // An operation without a request, such as the heart beat, must give no text at all, not even a
    // line feed, so the checks below don't apply to it.
    if (c.expected.empty()) {
      EXPECT_EQ(text, "") << c.label;
      continue;
    }
    // One line and exactly one line feed, at the end.
    ASSERT_FALSE(text.empty()) << c.label;
    // Calling back() on an empty string is undefined, which is why the check above is an ASSERT
    // that ends the test.
    EXPECT_EQ(text.back(), '\n') << c.label;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.label;
    const std::string body = text.substr(0, text.size() - 1);
    // Read only after the build, because building the header is what draws the id. Taken earlier,
    // it would not match the text.
    const std::string rid = generator.requestId();
    EXPECT_TRUE(IsHex32(rid)) << c.label << ": " << rid;
    // Searches for the exact spelling without a space after the colon, so this also fails if the
    // writer stops being compact.
    EXPECT_NE(body.find("\"request_id\":\"" + rid + "\""), std::string::npos) << c.label;
    labels.push_back(c.label);
    // The expected text can't hold the id beforehand, so the placeholder is swapped for the one
    // just drawn.
    expected.push_back(ReplaceAll(c.expected, "@RID@", rid));
    bodies.push_back(body);
  }
  // Compact, members in ascending order: byte for byte what Python writes.
  ExpectPythonsJson(labels, expected, bodies);
}

// Uses one generator throughout, so an id kept from an earlier build would show up as a duplicate.
TEST(DuplexRequestGeneratorV2Test, EveryHeaderDrawsANewRequestId) {
  Gen generator;
  SetAll(generator);
  const std::vector<std::function<std::string()>> builds = {
      [&] { return generator.getStartRequest(); },
      [&] { return generator.getStartRequest(); },
      [&] { return generator.getStopRequest(); },
      [&] { return generator.getStartedReceivedRequest(); },
      [&] {
        // The message brings its own request id, "mine". It must be overwritten, and the hex check
        // below would reject it if it came through.
        return generator.getCustomRequest(ParseJsonOrFail(R"({"header":{"request_id":"mine"}})"));
      },
      [&] { return generator.getUpdateInfoRequest(Json::Value(), "attributes"); },
  };
  std::vector<std::string> ids;
  for (const auto& build : builds) {
    const Json::Value request = ParseJsonOrFail(build());
    const std::string id = request["header"]["request_id"].asString();
    EXPECT_TRUE(IsHex32(id)) << id;
    // The getter must report the id of the latest build, so it is compared before the next build
    // replaces it.
    EXPECT_EQ(id, generator.requestId());
    // The task id stays as set: only the request id changes.
    EXPECT_EQ(request["header"]["task_id"].asString(), "t-1");
    ids.push_back(id);
  }
  // std::unique only finds neighbours that are equal, so the ids are sorted first. It returns the
  // end iterator exactly when nothing was removed, meaning that all ids differ.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(DuplexRequestGeneratorV2Test, SetParamTakesOnlyItsKeys) {
  struct Case {
    const char* key;
    int expected;
  };
  // Matching is exact: "taskid" fails on case and "TaskId " on its trailing space. The value is
  // not judged at this point, as even SeqId accepts the non-numeric "v"; 0 only says that the key
  // is known.
  const Case kCases[] = {
      {"RequestId", 0}, {"NameSpace", 0},    {"Name", 0},        {"DialogId", 0},   {"TaskId", 0},
      {"UserAgent", 0}, {"RespondType", 0},  {"RespondText", 0}, {"SdkVersion", 0}, {"DeviceId", 0},
      {"Mode", 0},      {"FromState", 0},    {"SeqId", 0},       {"ToState", 0},    {"ApiKey", -1},
      {"AppId", -1},    {"WorkspaceId", -1}, {"Appkey", -1},     {"taskid", -1},    {"", -1},
      {"TaskId ", -1},
  };
  for (const Case& c : kCases) {
    Gen generator;
    EXPECT_EQ(generator.setParam(c.key, "v"), c.expected) << c.key;
  }

  // Refused keys store nothing, and Name is kept but read by no request.
  Gen plain;
  // Receives the refused keys and Name, while plain stays untouched. Equal requests from both show
  // that none of those values leaks into the output.
  Gen touched;
  for (const char* key : {"ApiKey", "AppId", "WorkspaceId", "Unknown"}) touched.setParam(key, "x");
  touched.setParam("Name", "some-name");
  // Request ids differ with every build and would make any two requests unequal, so they are taken
  // out before comparing. The value is passed by copy, which leaves the caller's JSON alone.
  auto strip = [](Json::Value v) {
    v["header"].removeMember("request_id");
    return v;
  };
  const std::vector<std::function<std::string(Gen&)>> builds = {
      [](Gen& g) { return g.getStartRequest(); },
      [](Gen& g) { return g.getStopRequest(); },
      [](Gen& g) { return g.getSendSpeechRequest(); },
      [](Gen& g) { return g.getStartedReceivedRequest(); },
      [](Gen& g) { return g.getCustomRequest(ParseJsonOrFail("{}")); },
  };
  for (const auto& build : builds) {
    EXPECT_EQ(strip(ParseJsonOrFail(build(touched))), strip(ParseJsonOrFail(build(plain))));
  }
}

// Building a request must not use up the stored values. The first result is only checked for being
// valid JSON; the second has to carry the same type and text again.
TEST(DuplexRequestGeneratorV2Test, RespondValuesStayUntilSetAgain) {
  Gen generator;
  generator.setParam("RespondType", "transcript");
  generator.setParam("RespondText", "one");
  ParseJsonOrFail(generator.getRequestToRespondRequest(""));
  const Json::Value second = ParseJsonOrFail(generator.getRequestToRespondRequest(""));
  EXPECT_EQ(second["payload"]["type"].asString(), "transcript");
  EXPECT_EQ(second["payload"]["text"].asString(), "one");
  generator.setParam("RespondText", "two");
  EXPECT_EQ(ParseJsonOrFail(generator.getRequestToRespondRequest(""))["payload"]["text"].asString(),
            "two");
}

// In JsonCpp, operator[] on a non-const object inserts a null member when the key is absent. A
// rule look-up done that way would make the stored parameters grow, so the test names absent keys
// in the rule and then checks the full member list.
TEST(DuplexRequestGeneratorV2Test, RuleLookUpsAddNothingToTheExtendParams) {
  Gen generator;
  generator.setExtendParam("Start_present", ParseJsonOrFail(R"({"o":1})"));
  generator.setExtendRule(
      ParseJsonOrFail(R"({"payload":["Start_absent","Stop_absent","Start_present"]})"));
  // Both requests are built because the rule lists an absent name for each of them.
  generator.getStartRequest();
  generator.getStopRequest();
  const Json::Value& params = generator.extendParams();
  EXPECT_EQ(params.getMemberNames(), std::vector<std::string>{"Start_present"});
}

TEST(DuplexRequestGeneratorV2Test, ExtendAttributeLogLines) {
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  Gen generator;
  generator.setExtendParam("Start_dialog_attributes", ParseJsonOrFail(R"({"a":1})"));
  generator.setExtendParam("advanced_attributes", ParseJsonOrFail(R"({"b":2})"));
  generator.setExtendParam("Start_r", ParseJsonOrFail(R"({"c":3})"));
  generator.setExtendRule(ParseJsonOrFail(R"({"payload":["Start_r"]})"));
  // Drops what the setters may have logged, so the lines found below come from the Start request
  // alone.
  capture.Clear();
  generator.getStartRequest();
  // A parameter found under its prefixed name is logged as a special key, one found under its
  // plain name as a key. Start_dialog_attributes and advanced_attributes exercise one path each.
  EXPECT_TRUE(capture.Contains("add special key:Start_dialog_attributes")) << capture.Text();
  EXPECT_TRUE(capture.Contains("add key:advanced_attributes")) << capture.Text();
  EXPECT_TRUE(capture.Contains("now add json about (payload) in addAllCustomParams"));
  // The RTC chain's rule step logs no line per member.
  EXPECT_FALSE(capture.Contains("at addAllCustomParams.")) << capture.Text();
  // Starts as false so that the test also fails when no captured piece holds the searched text,
  // and not only when the tag is wrong.
  bool own_tag = false;
  for (const auto& piece : capture.Pieces()) {
    if (piece.text.find("add special key:") != std::string::npos) {
      own_tag = piece.tag.find("DuplexRequestGeneratorV2") != std::string::npos;
    }
  }
  EXPECT_TRUE(own_tag);
}

// The WebSocket chain's parameters and this generator build the same commands
// where the formats agree: the same names, header members and payloads once
// the identifier member is renamed, with no dialog id (it sits in the payload
// there and in the header here), no app key, no type and no client_info.
TEST(DuplexRequestGeneratorV2Test, AgreesWithTheWebSocketChainsParameters) {
  DuplexRequestParamV2 param;
  Gen generator;
  // Left alone, this side sends the type "AudioOnly" in Start, which the generator never does. The
  // empty value keeps the member out, so the payloads can be equal.
  param.setParam("Type", "");
  for (const auto& kv : std::vector<std::pair<const char*, const char*>>{{"TaskId", "t-42"},
                                                                         {"UserAgent", "ua/2"},
                                                                         {"DeviceId", "dev-9"},
                                                                         {"SdkVersion", "3.1"},
                                                                         {"Mode", "push2talk"}}) {
    // The same key and value go to both objects, and both must accept them; otherwise a later
    // mismatch would come from the setup and not from the formats.
    ASSERT_EQ(param.setParam(kv.first, kv.second), 0);
    ASSERT_EQ(generator.setParam(kv.first, kv.second), 0);
  }
  // The prefixed and plain names are mixed on purpose, so both sides must also agree on which one
  // wins: StopSpeech takes {"s":[null]}, SendSpeech the plain extra_info.
  for (const auto& kv : std::vector<std::pair<const char*, const char*>>{
           {"Start_dialog_attributes", R"({"a":"special"})"},
           {"dialog_attributes", R"({"a":"plain"})"},
           {"advanced_attributes", R"({"x":[1,2]})"},
           {"extra_info", R"("plain-extra")"},
           {"StopSpeech_extra_info", R"({"s":[null]})"},
           {"context", R"({"k":true})"}}) {
    param.setExtendParam(kv.first, ParseJsonOrFail(kv.second));
    generator.setExtendParam(kv.first, ParseJsonOrFail(kv.second));
  }
  const char* kRespond = R"({"type":"prompt","text":"hi","extra":{"n":1}})";
  const char* kCustom = R"({"header":{"name":"X","namespace":"Y","h":1},"payload":{"a":1}})";
  const Json::Value attributes = ParseJsonOrFail(R"({"volume":5})");

  // Both closures work on the shared param and generator, and are called only in the loop below.
  struct Pair {
    const char* label;
    std::function<std::string()> websocket;
    std::function<std::string()> rtc;
  };
  const std::vector<Pair> pairs = {
      {"start", [&] { return param.getStartCommandKeepRequestId(); },
       [&] { return generator.getStartRequest(); }},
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
      {"request_to_respond",
       [&] {
         // This side reads the text from a stored parameter, so it has to be set just before the
         // build; the generator takes the same text as an argument.
         param.setParam("RequestToRespondParams", kRespond);
         return param.getRequestToRespondCommand();
       },
       [&] { return generator.getRequestToRespondRequest(kRespond); }},
      {"update_info", [&] { return param.getUpdateInfoCommand(attributes, ""); },
       [&] {
         // The generator picks the attributes out of an enclosing object by key, while the other
         // side takes them directly. Wrapping them gives both the same input.
         Json::Value info(Json::objectValue);
         info["attributes"] = attributes;
         return generator.getUpdateInfoRequest(info, "attributes");
       }},
      {"custom",
       [&] {
         param.setParam("CustomMessage", kCustom);
         return param.getCustomMessageCommand();
       },
       [&] { return generator.getCustomRequest(ParseJsonOrFail(kCustom)); }},
  };
  for (const Pair& p : pairs) {
    const std::string ws_text = p.websocket();
    const std::string rtc_text = p.rtc();
    ASSERT_FALSE(ws_text.empty()) << p.label;
    // The WebSocket chain's texts end without a line feed, the RTC chain's with one.
    EXPECT_NE(ws_text.back(), '\n') << p.label;
    ASSERT_EQ(rtc_text.back(), '\n') << p.label;
    Json::Value ws = ParseJsonOrFail(ws_text);
    Json::Value rtc = ParseJsonOrFail(rtc_text);
    // The id member must be present before it is removed, since removing an absent member would
    // hide that it was missing.
    ASSERT_TRUE(ws["header"].isMember("message_id")) << p.label;
    ASSERT_TRUE(rtc["header"].isMember("request_id")) << p.label;
    ws["header"].removeMember("message_id");
    rtc["header"].removeMember("request_id");
    // Compares parsed values, so member order and spacing don't matter here; only the golden test
    // checks the bytes.
    EXPECT_EQ(rtc, ws) << p.label << "\nWebSocket: " << ws_text << "\nRTC:       " << rtc_text;
  }
}

// Where the formats differ, they differ as documented.
TEST(DuplexRequestGeneratorV2Test, DiffersFromTheWebSocketChainWhereDocumented) {
  DuplexRequestParamV2 param;
  Gen generator;
  // Type is left unset on this side, so the default checked below can appear.
  param.setParam("DialogId", "d-7");
  generator.setParam("DialogId", "d-7");
  param.setExtendParam("client_info", ParseJsonOrFail(R"({"c":1})"));
  generator.setExtendParam("client_info", ParseJsonOrFail(R"({"c":1})"));

  const Json::Value ws_start = ParseJsonOrFail(param.getStartCommand());
  const Json::Value rtc_start = ParseJsonOrFail(generator.getStartRequest());
  // The same dialog id must appear in the payload on one side and in the header on the other.
  EXPECT_EQ(ws_start["payload"]["dialog_id"].asString(), "d-7");
  EXPECT_EQ(ws_start["payload"]["type"].asString(), "AudioOnly");
  EXPECT_TRUE(ws_start["payload"].isMember("client_info"));
  EXPECT_EQ(rtc_start["header"]["dialog_id"].asString(), "d-7");
  EXPECT_FALSE(rtc_start["payload"].isMember("dialog_id"));
  EXPECT_FALSE(rtc_start["payload"].isMember("type"));
  EXPECT_FALSE(rtc_start["payload"].isMember("client_info"));

  // Stop: no payload there, an empty one here.
  EXPECT_FALSE(ParseJsonOrFail(param.getStopCommand()).isMember("payload"));
  const Json::Value rtc_stop = ParseJsonOrFail(generator.getStopRequest());
  // JsonCpp gives size 0 for null as well, so the size alone could not tell an empty payload
  // object from a missing one.
  ASSERT_TRUE(rtc_stop["payload"].isObject());
  EXPECT_EQ(rtc_stop["payload"].size(), 0u);
}

}  // namespace
}  // namespace redezur
