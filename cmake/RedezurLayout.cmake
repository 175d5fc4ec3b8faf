# The libraries of the library, one per folder, each with what it builds on.
# Every line is also an include rule: a folder's files may include only its
# own headers and those of the libraries it builds on, directly or through
# them (scripts/check_includes.py). The speech engine's libraries are listed
# in src/common/engine_core/CMakeLists.txt the same way.

redezur_folder_component(platform FOLDER src/platform
  DEPS Threads::Threads)
if(ANDROID AND TARGET redezur_platform)
  target_link_libraries(redezur_platform PUBLIC log)
endif()

# runtime
redezur_folder_component(runtime_log FOLDER src/runtime/log
  DEPS redezur_platform)
if(REDEZUR_SPEECH_ENGINE_ONLY)
  # What the speech engine uses: the helpers that need neither JSON nor UUIDs.
  redezur_folder_component(runtime_util FOLDER src/runtime/util
    EXCLUDE src/runtime/util/text_utils.cc src/runtime/util/text_utils.h
            src/runtime/util/uuid_utils.cc src/runtime/util/uuid_utils.h
    DEPS redezur_runtime_log)
else()
  redezur_folder_component(runtime_util FOLDER src/runtime/util
    DEPS redezur_runtime_log PkgConfig::UUID PkgConfig::JSONCPP)
endif()
redezur_folder_component(runtime_looper FOLDER src/runtime/looper
  DEPS redezur_runtime_util)
redezur_folder_component(runtime_buffer FOLDER src/runtime/buffer
  DEPS redezur_runtime_log)
redezur_folder_component(runtime_debug FOLDER src/runtime/debug
  DEPS redezur_runtime_util)
if(NOT REDEZUR_SPEECH_ENGINE_ONLY)
redezur_folder_component(runtime_json FOLDER src/runtime/json
  DEPS redezur_runtime_util PkgConfig::JSONCPP)

# transport
redezur_folder_component(transport_net FOLDER src/transport/net
  DEPS redezur_runtime_util OpenSSL::SSL OpenSSL::Crypto)
redezur_folder_component(transport_websocket FOLDER src/transport/websocket
  DEPS redezur_transport_net redezur_runtime_json)
redezur_folder_component(transport_http FOLDER src/transport/http
  DEPS redezur_transport_net redezur_runtime_json ZLIB::ZLIB)
redezur_folder_component(transport_token FOLDER src/transport/token
  DEPS redezur_transport_http PkgConfig::JSONCPP)
redezur_folder_component(transport_usage FOLDER src/transport/usage
  DEPS redezur_transport_http PkgConfig::JSONCPP)

# dialog: the session base below the three modes, the client on top of them
redezur_folder_component(dialog_session FOLDER src/dialog/session
  DEPS redezur_runtime_json redezur_transport_websocket)
redezur_folder_component(dialog_mode1_duplex FOLDER src/dialog/mode1_duplex
  DEPS redezur_dialog_session)
redezur_folder_component(dialog_mode2_voicechat FOLDER src/dialog/mode2_voicechat
  DEPS redezur_dialog_session)
redezur_folder_component(dialog_mode3_kestrum FOLDER src/dialog/mode3_kestrum
  DEPS redezur_dialog_session)
redezur_folder_component(dialog_client FOLDER src/dialog
  EXCLUDE src/dialog/session src/dialog/mode1_duplex src/dialog/mode2_voicechat
          src/dialog/mode3_kestrum
  DEPS redezur_dialog_mode1_duplex redezur_dialog_mode2_voicechat redezur_dialog_mode3_kestrum)

# audio and conversation below the engine
redezur_folder_component(audio_codec FOLDER src/audio/codec
  DEPS redezur_runtime_debug PkgConfig::OPUS PkgConfig::OGG)
redezur_folder_component(conversation_model FOLDER src/conversation/model
  DEPS redezur_dialog_client redezur_audio_codec)

endif()

# Whole subsystems, for the code above them.
redezur_group(runtime redezur_runtime_log redezur_runtime_util redezur_runtime_looper
  redezur_runtime_buffer redezur_runtime_debug redezur_runtime_json)
redezur_group(transport redezur_transport_net redezur_transport_websocket
  redezur_transport_http redezur_transport_token redezur_transport_usage)
redezur_group(dialog redezur_dialog_session redezur_dialog_mode1_duplex
  redezur_dialog_mode2_voicechat redezur_dialog_mode3_kestrum redezur_dialog_client)
redezur_group(audio redezur_audio_codec)
redezur_group(conversation redezur_conversation_model)

# The engine (conversation engine, policies, audio engine, interaction
# protocols, each a folder of src/engine/) is one library on top of
# everything above; its target is made in cmake/RedezurEngine.cmake, its
# include rule is here.
redezur_layout_rule(redezur_engine
  FOLDER src/engine
  DEPS redezur_conversation redezur_dialog redezur_audio redezur_transport redezur_runtime
       redezur_aec redezur_ec_kws redezur_ec_vad)
