#ifndef REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_REQUEST_PARAM_H
#define REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_REQUEST_PARAM_H

#include <json/json.h>

#include <string>

#include "dialog/mode3_kestrum/kestrum_command_builder.h"
#include "dialog/session/orv_mode_request_param.h"

namespace redezur {

// Request parameters of protocol mode 3, the task protocol: the dialog is
// one task opened by "run-task", driven by "continue-task" commands that
// each carry one directive, and closed by "finish-task". Every command of one
// object carries the same task_id: this mode has no request identifier, so
// the two operations of each pair give the same text (but Start, whose
// second form is the log copy with its identifiers shortened).
class KestrumRequestParam : public OrvModeRequestParam {
 public:
  explicit KestrumRequestParam(const void* log_id = nullptr);
  ~KestrumRequestParam() override;

  // The arguments are not read: the update comes as extend parameters.
  std::string getUpdateInfoCommand(Json::Value attributes, const std::string& text) override;

  // A null name gives -1; a value whose text is longer than 1,023 bytes is
  // logged by its size only.
  int setExtendParam(const char* name, const Json::Value& value) override;
  // The base's answer for the keys this mode knows, empty for the others.
  std::string getParam(const char* key) override;

  // A command text as it may be logged: credentials masked, identifiers cut.
  std::string maskCommandForLog(const std::string& text) const override;

 protected:
  // No Initialize or avatar-state command. The Start partner is the text for
  // the log: input apikey, app_id, workspace_id cut to four characters. The
  // custom message is empty (and an error line) when CustomMessage is not a
  // JSON object.
  std::string buildCommand(Command command, bool renew_request_id) override;

 private:
  kestrum::CommandContext context() const;
  std::string continueTask(const std::string& directive, bool custom_params) const;

  std::string send_speech_name_;
  std::string stop_speech_name_;
  std::string cancel_speech_name_;
  std::string request_to_speak_name_;
  std::string request_to_respond_name_;
  std::string local_responding_started_name_;
  std::string local_responding_ended_name_;
  std::string update_info_name_;
  std::string heart_beat_name_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_REQUEST_PARAM_H
