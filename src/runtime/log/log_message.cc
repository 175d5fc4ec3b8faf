/*
 * Collects streamed text and hands it to the logger once, in the destructor, at a level chosen
 * from the level name.
 */
#include "runtime/log/log_message.h"

#include <cstring>

#include "redezur/log.h"

namespace redezur {

LogMessage::LogMessage(const char* level_name, const char* function, const char* file, int line)
    : level_name_(level_name ? level_name : "") {
  // Written first, so the source position precedes the caller's text; a null name becomes an empty
  // string because a null char pointer must not be streamed.
  if (level_name_ == "Error" || level_name_ == "Warning") {
    stream_ << (function ? function : "") << ' ' << (file ? file : "") << ' ' << line << ' ';
  }
}

LogMessage::~LogMessage() {
  int level = logsdk::Log::kInfo;  // "Warning" and unknown names go out at info level
  if (level_name_ == "Error") {
    level = logsdk::Log::kError;
  } else if (level_name_ == "Debug") {
    level = logsdk::Log::kDebug;
  } else if (level_name_ == "Verbose") {
    level = logsdk::Log::kVerbose;
  }
  const std::string text = stream_.str();
  switch (level) {
    case logsdk::Log::kError:
      // The text goes through "%s", so a percent sign in it is not read as a format.
      logsdk::Log::e("Odra::LogMessage", __LINE__, "%s", text.c_str());
      break;
    case logsdk::Log::kDebug:
      logsdk::Log::d("Odra::LogMessage", __LINE__, "%s", text.c_str());
      break;
    case logsdk::Log::kVerbose:
      logsdk::Log::v("Odra::LogMessage", __LINE__, "%s", text.c_str());
      break;
    default: logsdk::Log::i("Odra::LogMessage", __LINE__, "%s", text.c_str()); break;
  }
}

}  // namespace redezur
