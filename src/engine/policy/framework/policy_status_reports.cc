// The two JSON status reports of a NetworkStatus event: the stream figures
// added to the event itself, and the "SdkStatus" report.
#include <json/json.h>

#include <memory>
#include <string>

#include "engine/audio/audio_engine.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/framework/policy_operations.h"
#include "runtime/json/json_helpers.h"

namespace redezur {

namespace {

// A zero counter is left out, so a reader of the report has to take a missing key as 0.
void PutCounter(Json::Value* object, const char* key, uint64_t value) {
  if (value != 0) (*object)[key] = Json::UInt64(value);
}

}  // namespace

// Adds the round counters and the current states to the payload of the event's own response. If
// the text is empty, does not parse or has no payload object, the event keeps its response
// unchanged.
void ConvProcessPolicy::BuildStreamStatusJson(ConvEvent* event) {
  if (event == nullptr) return;
  const char* text = event->GetAllResponse();
  if (text == nullptr || text[0] == '\0') return;
  Json::Value root;
  config_json::ParseError error;
  if (!config_json::ParseObject(text, &root, &error)) return;
  // Checked before the access below, because operator[] on a missing member would create it, and
  // the report would gain a payload the service never sent.
  if (config_json::FindObject(root, "payload") == nullptr) return;
  Json::Value& payload = root["payload"];
  Json::Value upstream(Json::objectValue);
  PutCounter(&upstream, "mic_round_bytes", mic_round_bytes);
  PutCounter(&upstream, "ref_round_bytes", ref_round_bytes);
  PutCounter(&upstream, "orv_round_pcm_bytes", orv_round_pcm_bytes);
  PutCounter(&upstream, "orv_encoded_round_bytes", orv_encoded_round_bytes);
  Json::Value downstream(Json::objectValue);
  PutCounter(&downstream, "recv_round_pcm_bytes", recv_round_pcm_bytes);
  Json::Value state(Json::objectValue);
  state["vad_started"] = vad_started.load();
  state["dialog_state"] = GetDialogStateString();
  state["session_state"] = GetSessionStateString();
  // These assignments replace members of the same name that the payload already carries; its other
  // members are kept.
  payload["upstream"] = upstream;
  payload["downstream"] = downstream;
  payload["state"] = state;
  event->UpdateAllResponse(config_json::WriteCompact(root).c_str());
  // The response text has just changed, so a parsed reading of the old text must not be used
  // again. This has to come after the update.
  ForgetReading(*event);
}

// Builds a new report in out and takes only the header from in. A null, empty or unparsable source
// merely leaves the header out. The source is fully read before out is written.
void ConvProcessPolicy::BuildSdkStatusJson(ConvEvent* out, ConvEvent* in) {
  if (out == nullptr) return;
  Json::Value root(Json::objectValue);
  if (in != nullptr) {
    const char* text = in->GetAllResponse();
    Json::Value source;
    config_json::ParseError error;
    if (text != nullptr && text[0] != '\0' && config_json::ParseObject(text, &source, &error)) {
      const Json::Value* header = config_json::FindObject(source, "header");
      if (header != nullptr) root["header"] = *header;
    }
  }
  Json::Value payload(Json::objectValue);
  payload["output"]["event"] = "SdkStatus";
  const int mode = engine != nullptr ? engine->config.GetConvMode() : -1;
  payload["config"]["mode"] = engine != nullptr ? engine->config.GetConvModeName(-1) : "unknown";

  Json::Value upstream(Json::objectValue);
  PutCounter(&upstream, "mic_round_bytes", mic_round_bytes);
  PutCounter(&upstream, "ref_round_bytes", ref_round_bytes);
  PutCounter(&upstream, "orv_round_pcm_bytes", orv_round_pcm_bytes);
  PutCounter(&upstream, "orv_encoded_round_bytes", orv_encoded_round_bytes);
  payload["upstream"] = upstream;
  Json::Value downstream(Json::objectValue);
  PutCounter(&downstream, "recv_round_pcm_bytes", recv_round_pcm_bytes);
  payload["downstream"] = downstream;

  Json::Value datastream(Json::objectValue);
  // The four finer gates for sleeping and awake states are reported only in this mode; elsewhere
  // their keys are absent. The loop runs over pointers so that the name strings are not copied.
  if (mode == kModeMixKwsDuplex) {
    for (const std::string* name :
         {&policy_operation::kSendDataToVadAsleep, &policy_operation::kSendDataToVadAwake,
          &policy_operation::kSendDataToKwsAwake,
          &policy_operation::kSendDataToKwsAwakeResponding}) {
      datastream[*name] = CheckOperation(*name);
    }
  }
  for (const std::string* name :
       {&policy_operation::kSendDataToVad, &policy_operation::kSendDataToOrv,
        &policy_operation::kSendDataToOutside}) {
    // The operation name is also the JSON key, so renaming a constant's text changes the report.
    // The value is the gate's answer at this moment, the same question
    // HandlePolicyCmdPushDataToORV asks for each frame.
    datastream[*name] = CheckOperation(*name);
  }
  payload["datastream"] = datastream;

  Json::Value state(Json::objectValue);
  // Each flag is loaded on its own, so the report is not one consistent snapshot if other threads
  // change the states meanwhile.
  state["vad_started"] = vad_started.load();
  state["orv_sending"] = orv_sending.load();
  state["should_send_human_speech"] = should_send_human_speech.load();
  state["pause_data_from_aec"] = pause_data_from_aec.load();
  state["voice_mute"] = voice_mute.load();
  state["dialog_state"] = GetDialogStateString();
  state["session_state"] = GetSessionStateString();
  state["speech_state"] = GetSpeechStateString();
  state["sub_speech_state"] = GetSubSpeechStateString();
  std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
  std::string kws_status;
  // The kws and vad members appear only when the audio engine can name their states; a missing
  // member means there was nothing to report.
  if (audio != nullptr && audio->GetKwsStateName(&kws_status)) {
    state["kws"]["status"] = kws_status;
  }
  std::string vad_status;
  std::string voice_status;
  if (audio != nullptr && audio->GetVadStateNames(&vad_status, &voice_status)) {
    state["vad"]["status"] = vad_status;
    state["vad"]["voice_status"] = voice_status;
  }
  payload["state"] = state;
  root["payload"] = payload;
  out->UpdateAllResponse(config_json::WriteCompact(root).c_str());
}

}  // namespace redezur
