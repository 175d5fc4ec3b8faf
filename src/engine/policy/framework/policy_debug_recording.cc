// Debug recordings of each audio stage, and the debug directory's budget.
#include <string>

#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/recording_budget.h"
#include "engine/policy/framework/recording_names.h"
#include "engine/policy/framework/ws_chain_policy.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

// Opens append-mode files for the audio stages of a turn and closes them as service events arrive;
// it manages the files but writes no audio into them. OpenDebugRecording renews the
// microphone-side files under the ids current at that moment, then asks for a cleanup pass over
// the directory. RecordServerAudio follows the service's events: it opens the received and decoded
// files when output starts and closes files at sentence end, output end and conversation end. Both
// work on the policy's shared FileUtils members, and a file that fails to open costs a warning,
// not the turn.
constexpr int64_t kBytesPerMegabyte = 1048576;
constexpr int kMaxRemovalsPerTurn = 500;

void CloseIfOpen(FileUtils* file) {
  if (file->IsOpen()) file->Close();
}

}  // namespace

void WsChainPolicy::EnforceBudget(const std::string& debug_path) {
  // Off the turn's path: the pass runs on the budget's own thread and logs
  // from there. The files this policy writes are counted but never deleted.
  const char* tag = traits_.tag;
  // The callback captures the tag, the handle and the path by value instead of this, because it
  // runs on another thread and must not reach into the policy's members.
  const void* owner = handle;
  // The cast comes before the multiplication so that the product is computed in 64 bits: 2048 MB
  // is 2147483648 bytes, one more than a 32-bit int can hold.
  recording_budget.Request(
      debug_path, static_cast<int64_t>(engine->config.GetAudioSaveSizeMb()) * kBytesPerMegabyte,
      kMaxRemovalsPerTurn, OpenRecordingPaths(),
      [tag, owner, debug_path](const RecordingBudgetResult& result) {
        RZ_LOGD(tag, "[%p] debug path:%s space usage:%llukbytes, info size:%zu", owner,
                debug_path.c_str(), static_cast<unsigned long long>(result.usage_before / 1024),
                result.entries_before);
        RZ_LOGD(tag,
                "[%p] debug path:%s space usage:%llukbytes and info size:%zu after governance.",
                owner, debug_path.c_str(),
                static_cast<unsigned long long>(result.usage_after / 1024), result.entries_after);
      });
}

int WsChainPolicy::OpenDebugRecording() {
  // Recording is optional, so a missing engine, a cleared flag or a file that does not open still
  // yields 0; no path here reports an error to the caller.
  if (engine == nullptr || !engine->config.GetSaveWavFlag()) return 0;
  const char* tag = traits_.tag;
  const ConvConfig& config = engine->config;
  const std::string debug_path = config.GetDebugPath();
  // Without a directory there is nowhere safe to write.
  if (debug_path.empty()) return 0;
  const int mode = config.orv_config.GetWsProtocolVersion();
  const std::string task_id = config.orv_config.GetTaskId();
  // Two ids are chosen by protocol version: turn_id names the VAD and ORV files, conversation_id
  // the microphone and reference files. In DUPLEX_V2 that is the local task id and the dialog id;
  // in KESTRUM the turn files use the task id.
  const std::string turn_id = mode == KESTRUM ? task_id : config.GetLocalTaskId();
  const std::string conversation_id =
      mode == DUPLEX_V2 ? config.GetDialogId() : config.GetSessionId();
  const std::string inbound = config.orv_config.GetFormat();

  // Files still open from an earlier run are closed before they are reopened under the current
  // ids. recv_file and decoded_file are absent because RecordServerAudio opens and closes them.
  for (FileUtils* file :
       {&ori_mic_file, &ori_ref_file, &to_vad_file, &to_orv_file, &encoded_to_orv_file}) {
    CloseIfOpen(file);
  }

  // With both ids empty the microphone and reference files stay closed, while the turn files below
  // are still opened.
  if (!conversation_id.empty() || !task_id.empty()) {
    const bool by_task = mode == KESTRUM;
    const std::string& id = by_task ? task_id : conversation_id;
    const std::string mic_name =
        recording_names::Build(debug_path, by_task ? "ori_mic_ti_" : "ori_mic_si_", id, "pcm");
    // Mode "ab" appends, so opening a name that already exists extends that recording instead of
    // truncating it.
    if (ori_mic_file.Open(mic_name, "ab") == 0) {
      if (traits_.log_mic_file_opened) {
        RZ_LOGI(tag, "[%p] open %s for recording mic data.", handle, mic_name.c_str());
      }
    } else {
      RZ_LOGW(tag, "[%p] open %s for recording mic data failed.", handle, mic_name.c_str());
    }
    // Without the trait the reference is always recorded. With it, echo cancellation must be
    // enabled and not external: enabled plus external gives false, so no reference file is opened.
    const bool ref_wanted = !traits_.ref_file_only_with_local_aec ||
                            (config.IsAecEnabled() && !config.IsExternalAecEnabled());
    if (ref_wanted) {
      const std::string ref_name =
          recording_names::Build(debug_path, by_task ? "ori_ref_ti_" : "ori_ref_si_", id, "pcm");
      if (ori_ref_file.Open(ref_name, "ab") == 0) {
        if (traits_.log_ref_file_opened) {
          RZ_LOGI(tag, "[%p] open %s for recording reference data.", handle, ref_name.c_str());
        }
      } else {
        RZ_LOGW(tag, "[%p] open %s for recording reference data failed.", handle, ref_name.c_str());
      }
    }
  }

  const std::string vad_name = recording_names::Build(debug_path, "toVad_ti_", turn_id, "pcm");
  if (to_vad_file.Open(vad_name, "ab") == 0) {
    if (traits_.log_vad_file_opened) {
      RZ_LOGI(tag, "[%p] open %s for recording VAD data success.", handle, vad_name.c_str());
    }
  } else {
    RZ_LOGW(tag, "[%p] open %s for recording VAD data failed.", handle, vad_name.c_str());
  }
  // The raw ORV file exists only for an empty or "pcm" inbound format. With "opus" just the
  // encoded file below is opened; with an empty format both are, and the encoded one gets the
  // "opus" extension.
  if (inbound.empty() || inbound == "pcm") {
    const std::string orv_name = recording_names::Build(debug_path, "toOrv_ti_", turn_id, "pcm");
    if (to_orv_file.Open(orv_name, "ab") != 0) {
      RZ_LOGW(tag, "[%p] open %s for recording mic data for ORV failed.", handle, orv_name.c_str());
    }
  }
  const std::string encoded_name = recording_names::Build(debug_path, "encoded_toOrv_ti_", turn_id,
                                                          inbound.empty() ? "opus" : inbound);
  if (encoded_to_orv_file.Open(encoded_name, "ab") != 0) {
    RZ_LOGW(tag, "[%p] open %s for recording mic data for ORV failed.", handle,
            encoded_name.c_str());
  }
  // This must stay after the opens: the request carries OpenRecordingPaths(), and only files
  // already open are in that set and so kept from deletion.
  EnforceBudget(debug_path);
  return 0;
}

void WsChainPolicy::RecordServerAudio(ConvEvent* event) {
  if (event == nullptr) return;
  // This runs for every event type while the session is at sentence end, and before the save flag
  // is looked at, so the files get closed even if saving was switched off meanwhile.
  if (session_state.load(std::memory_order_acquire) == kStateSentenceEnd) {
    for (FileUtils* file : {&to_vad_file, &to_orv_file, &encoded_to_orv_file}) CloseIfOpen(file);
  }
  switch (event->GetMsgType()) {
    case ConvEvent::kDataOutputStarted: {
      if (engine == nullptr || !engine->config.GetSaveWavFlag()) return;
      const ConvConfig& config = engine->config;
      const std::string debug_path = config.GetDebugPath();
      if (debug_path.empty()) return;
      const std::string turn_id = config.orv_config.GetWsProtocolVersion() == KESTRUM
                                      ? config.orv_config.GetTaskId()
                                      : config.GetLocalTaskId();
      const std::string outbound = config.orv_config.GetOutboundFormat();
      CloseIfOpen(&recv_file);
      // An empty outbound format is recorded as "pcm". With "opus" or "opu" the stream is kept
      // twice, as received here and decoded below; with "pcm" there is only this file.
      const std::string recv_name =
          recording_names::Build(debug_path, "recv_", turn_id, outbound.empty() ? "pcm" : outbound);
      if (recv_file.Open(recv_name, "ab") != 0) {
        RZ_LOGW(traits_.tag, "[%p] open %s for recording audio from server failed.", handle,
                recv_name.c_str());
      }
      if (outbound == "opus" || outbound == "opu") {
        CloseIfOpen(&decoded_file);
        const std::string decoded_name =
            recording_names::Build(debug_path, "decoded_ti_", turn_id, "pcm");
        if (decoded_file.Open(decoded_name, "ab") != 0) {
          RZ_LOGW(traits_.tag, "[%p] open %s for recording audio decoded failed.", handle,
                  decoded_name.c_str());
        }
      }
      break;
    }
    // Only the receiving pair is closed, since the end of the service's output says nothing about
    // the microphone side.
    case ConvEvent::kDataOutputCompleted:
      CloseIfOpen(&recv_file);
      CloseIfOpen(&decoded_file);
      break;
    case ConvEvent::kConversationFailed:
    case ConvEvent::kConversationCompleted:
      for (FileUtils* file :
           {&to_vad_file, &to_orv_file, &encoded_to_orv_file, &recv_file, &decoded_file}) {
        CloseIfOpen(file);
      }
      break;
    default: break;
  }
}

}  // namespace redezur
