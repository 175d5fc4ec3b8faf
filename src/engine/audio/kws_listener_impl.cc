/*
 * Copies what the keyword spotter reports into EasyMessages and passes them to PostToPolicy, so
 * the policy reacts on its own looper and not inside the spotter's call. Spotted and trusted
 * keywords go through PostKeyword and differ in the message code. The end and the proactive stop
 * post a bare code, while start, data and info are only logged.
 */
#include "engine/audio/kws_listener_impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/audio/audio_engine.h"
#include "engine/audio/listener_post.h"
#include "engine/policy/framework/policy_types.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "AudioEngine";
}  // namespace

// Copies keyword and tag to the heap, because the message is handled after the spotter's info may
// be gone. The sizes come from sizeof, which is right only while both fields are arrays inside the
// struct.
void KwsListenerImpl::PostKeyword(int32_t code, const voredurera::KwsKeywordInfo& info) {
  EasyMessage message(code);
  message.param1 = info.keyword_type;
  message.param2 = info.credibility;
  message.obj = std::malloc(sizeof(info.keyword));
  // When the allocation fails the message still goes out with a null payload, so its handler has
  // to accept null here and in obj2.
  if (message.obj != nullptr) std::memcpy(message.obj, info.keyword, sizeof(info.keyword));
  message.obj2 = std::malloc(sizeof(info.tag));
  if (message.obj2 != nullptr) std::memcpy(message.obj2, info.tag, sizeof(info.tag));
  char confidence[64];
  // Six decimals: 0.875 becomes "0.875000". The longest finite float takes 47 characters, so 64
  // bytes suffice.
  std::snprintf(confidence, sizeof(confidence), "%f", static_cast<double>(info.confidence));
  message.str = confidence;
  PostToPolicy(owner_, message);
}

void KwsListenerImpl::OnKeywordSpotted(const voredurera::KwsKeywordInfo& info) {
  RZ_LOGD(kTag,
          "[%p] KWS callback, keyword spotted, keyword str:%.128s and tag:%.32s, keyword_type:%d, "
          "credibility:%d, confidence:%f",
          owner_ ? owner_->handle() : nullptr, info.keyword, info.tag, info.keyword_type,
          info.credibility, static_cast<double>(info.confidence));
  PostKeyword(MSG_POLICY_CMD_KWS_SPOTTED, info);
}

void KwsListenerImpl::OnKeywordTrusted(const voredurera::KwsKeywordInfo& info) {
  RZ_LOGD(kTag,
          "[%p] KWS callback, keyword trusted, keyword str:%.128s and tag:%.32s, keyword_type:%d, "
          "credibility:%d, confidence:%f",
          owner_ ? owner_->handle() : nullptr, info.keyword, info.tag, info.keyword_type,
          info.credibility, static_cast<double>(info.confidence));
  PostKeyword(MSG_POLICY_CMD_KWS_TRUSTED, info);
}

void KwsListenerImpl::OnKeywordStart() {
  RZ_LOGD(kTag, "[%p] KWS callback, keyword start", owner_ ? owner_->handle() : nullptr);
}

void KwsListenerImpl::OnKeywordData(const uint8_t*, int32_t bytes) {
  RZ_LOGV(kTag, "[%p] KWS callback data, length %d", owner_ ? owner_->handle() : nullptr, bytes);
}

void KwsListenerImpl::OnKeywordEnd() {
  RZ_LOGD(kTag, "[%p] KWS callback, keyword end", owner_ ? owner_->handle() : nullptr);
  EasyMessage message(MSG_POLICY_CMD_KWS_END);
  PostToPolicy(owner_, message);
}

void KwsListenerImpl::OnKeywordInfo(int32_t keyword_type, const char* debug_wav_path) {
  // A null path becomes an empty string, since "%s" must not be given null.
  RZ_LOGD(kTag, "[%p] KWS callback, keyword type: %d, debug wav path: %s",
          owner_ ? owner_->handle() : nullptr, keyword_type,
          debug_wav_path != nullptr ? debug_wav_path : "");
}

void KwsListenerImpl::OnKeywordProactiveStopped() {
  RZ_LOGV(kTag, "[%p] KWS callback, keyword proactive stopped",
          owner_ ? owner_->handle() : nullptr);
  EasyMessage message(MSG_POLICY_CMD_KWS_PROACTIVE_END);
  PostToPolicy(owner_, message);
}

}  // namespace redezur
