# The conversation engine, the policies, the audio engine and the
# interaction protocols call each other, so they are one library.
redezur_folder_component(engine
  FOLDER src/engine
  DEPS redezur_conversation redezur_dialog redezur_audio redezur_transport redezur_runtime
       redezur_aec redezur_ec_vad redezur_ec_kws PkgConfig::JSONCPP)
