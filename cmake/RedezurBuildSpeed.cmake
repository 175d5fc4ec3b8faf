# Build-time settings that change how the tree compiles, never what it does.
# The defaults are what CI builds; a developer's incremental build is
# usually faster with -DREDEZUR_UNITY_BUILD=OFF.
option(REDEZUR_UNITY_BUILD "Compile tests and the libraries that allow it in unity batches" ON)
option(REDEZUR_PCH "Precompile the heavy common headers (GoogleTest, the standard library)" ON)
set(REDEZUR_UNITY_BATCH 8 CACHE STRING "Library source files per unity batch")
# Test files repeat the same GoogleTest and standard templates: larger
# batches instantiate them fewer times.
set(REDEZUR_UNITY_TEST_BATCH 16 CACHE STRING "Test source files per unity batch")
# Test code is compiled once and run for seconds: at -O0 it costs a sixth of
# the build at -O1 and runs no faster that counts; line tables only (the
# libraries under test keep the build type's flags).
set(REDEZUR_TEST_CODE_FLAGS "-O0 -g1" CACHE STRING "Extra compile flags of test code, e.g. -O1 -g1")

# Libraries whose sources compile in unity batches (all of them). The
# file-local names many sources define (a kTag in nearly each one, the
# kSource that engine messages name) are renamed per file by the batch
# (REDEZUR_UNITY_LOCAL_NAMES), so they do not clash.
set(REDEZUR_UNITY_LIBRARIES "^redezur_")
set(REDEZUR_UNITY_LOCAL_NAMES kTag kSource)

# Test binaries and test-support libraries that compile in unity batches (all).
set(REDEZUR_UNITY_TESTS ".")

# Sources (paths below src/ or tests/) whose file-local names clash with a
# neighbour's in the same batch; they compile alone. A new clash shows as a
# "redefinition" in a Unity/unity_<n>_cxx.cxx; scripts/unity-clashes.py
# <build-dir> --write finds such files and adds them here.
set(REDEZUR_UNITY_ALONE
  aec/aec_stage_test.cc
  aec/dtd/dtd_test.cc
  aec/dtd/flayer_dense.cc
  aec/dtd/flayer_dfsmn.cc
  aec/dtd/flayer_fsmn.cc
  aec/dtd/flayer_fsmnsele.cc
  aec/dtd/flayer_gru.cc
  aec/dtd/flayer_kernels_test.cc
  aec/dtd/flayer_maxpooling.cc
  aec/dtd/flayer_seqfsmn.cc
  aec/dtd/flayer_test.cc
  aec/echo_path_test.cc
  aec/engine/fe_api_test.cc
  aec/engine/fe_chain_test.cc
  aec/engine/fe_echo_filter.cc
  aec/engine/fe_echo_test.cc
  aec/mask/mask_fbank.cc
  aec/mask/mask_stage.cc
  aec/mask/mask_stage_test.cc
  aec/nn/nn_net_test.cc
  common/engine_core/am/xnn_net/integer_kernel_digest_test.cc
  common/engine_core/am/xnn_net/layers/block_softmax_layer.cc
  common/engine_core/am/xnn_net/layers/blstm_layer.cc
  common/engine_core/am/xnn_net/layers/cfsmn_layer.cc
  common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.cc
  common/engine_core/am/xnn_net/layers/fused_activation_layers.cc
  common/engine_core/am/xnn_net/layers/linear_layer.cc
  common/engine_core/am/xnn_net/layers/lm_layers.cc
  common/engine_core/am/xnn_net/layers/log_softmax_layer.cc
  common/engine_core/am/xnn_net/layers/pure_relu_layer.cc
  common/engine_core/am/xnn_net/layers/recurrent_layer_base.cc
  common/engine_core/am/xnn_net/layers/vector_layers.cc
  common/engine_core/am/xnn_net/matrix_kernels.cc
  common/engine_core/am/xnn_net/matrix_kernels_test.cc
  common/engine_core/am/xnn_net/nnet2_reader.cc
  common/engine_core/am/xnn_net/normalization_layer.cc
  common/engine_core/am/xnn_net/recurrent_layers_test.cc
  common/engine_core/am/xnn_net/runtime_matrix_views.cc
  common/engine_core/am/xnn_net/xnn_network_evaluator.cc
  common/engine_core/base/text_split.cc
  common/engine_core/base/xnn_token_io.cc
  common/engine_core/fe/online_process_pitch.cc
  common/engine_core/kws/kws_impl.cc
  common/engine_core/kws/kws_oracle_test.cc
  common/engine_core/kwsr/decoder/kwsr_graph_test.cc
  common/engine_core/kwsr/decoder/wfst.cc
  common/engine_core/kwsr/decoder/wfst_keyword_acceptance.cc
  common/engine_core/kwsr/decoder/wfst_symbol_table.cc
  conversation/model/conv_config.cc
  conversation/model/conv_config_keys.cc
  conversation/model/conv_config_modules.cc
  conversation_e2e/action_results_test.cc
  conversation_e2e/barge_in_conversation_test.cc
  conversation_e2e/host_config_test.cc
  conversation_e2e/inbound_rate_test.cc
  conversation_e2e/local_engines_conversation_test.cc
  conversation_e2e/service_failure_conversation_test.cc
  dialog/mode1_duplex/orv_session_duplex_test.cc
  dialog/mode2_voicechat/duplex_request_param_v2_test.cc
  dialog/mode2_voicechat/orv_session_duplex_v2_test.cc
  dialog/mode3_kestrum/kestrum_request_param_test.cc
  dialog/mode3_kestrum/kestrum_session_duplex_test.cc
  dialog/orv_test.cc
  engine/audio/aec_itf.cc
  engine/audio/audio_engine_routing.cc
  engine/policy/duplex_dialog_sim_test.cc
  engine/policy/duplex_policy_test.cc
  engine/policy/multimodal_policy_test.cc
  engine/protocol/ws_interaction_protocol.cc
  transport/http/http_response_reader.cc)

set(REDEZUR_PCH_STD <algorithm> <atomic> <condition_variable> <cstdint> <cstring> <functional>
  <map> <memory> <mutex> <string> <thread> <vector>)

# Unity batches of <batch> files for <target>: each file in a batch sees the
# names of REDEZUR_UNITY_LOCAL_NAMES as its own (kTag becomes kTag_<file id>); the
# files of REDEZUR_UNITY_ALONE compile by themselves.
function(redezur_unity target batch)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    # Sources may be named relative to the target's folder.
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
    foreach(alone IN LISTS REDEZUR_UNITY_ALONE)
      if(path MATCHES "/(src|tests)/${alone}$")
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  set(before "#define REDEZUR_UNITY_CAT2(a, b) a##b\n#define REDEZUR_UNITY_CAT(a, b) REDEZUR_UNITY_CAT2(a, b)")
  set(after "")
  foreach(name IN LISTS REDEZUR_UNITY_LOCAL_NAMES)
    string(APPEND before "\n#define ${name} REDEZUR_UNITY_CAT(${name}_, REDEZUR_UNITY_ID)")
    string(APPEND after "#undef ${name}\n")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${batch}
    UNITY_BUILD_UNIQUE_ID REDEZUR_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
endfunction()

# clang writes the time into a precompiled header, and a header with a new
# time makes every object that uses it a compiler-cache miss.
function(redezur_pch_cacheable target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# The precompiled headers every test target takes, compiled once.
function(redezur_make_test_pch)
  if(NOT REDEZUR_PCH OR TARGET redezur_test_pch)
    return()
  endif()
  # Compiled as the test executables are (-fPIE), or gcc refuses to use it.
  add_library(redezur_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  set_target_properties(redezur_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(redezur_test_pch PRIVATE ${REDEZUR_WARNINGS} -fPIE)
  redezur_pch_cacheable(redezur_test_pch)
  if(REDEZUR_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${REDEZUR_TEST_CODE_FLAGS}")
    target_compile_options(redezur_test_pch PRIVATE ${flags})
  endif()
  target_link_libraries(redezur_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_definitions(redezur_test_pch PRIVATE
    REDEZUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    REDEZUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(redezur_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
    ${REDEZUR_PCH_STD})
endfunction()

function(redezur_test_speedups target)
  if(REDEZUR_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${REDEZUR_TEST_CODE_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  if(REDEZUR_UNITY_BUILD AND target MATCHES "${REDEZUR_UNITY_TESTS}")
    redezur_unity(${target} ${REDEZUR_UNITY_TEST_BATCH})
  endif()
  get_target_property(type ${target} TYPE)
  if(REDEZUR_PCH AND type STREQUAL "EXECUTABLE")
    redezur_make_test_pch()
    target_precompile_headers(${target} REUSE_FROM redezur_test_pch)
  endif()
endfunction()

# The standard-library headers every library takes, compiled once (a
# precompiled header per library costs more than it saves).
function(redezur_make_library_pch)
  if(NOT REDEZUR_PCH OR TARGET redezur_library_pch)
    return()
  endif()
  add_library(redezur_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  target_compile_options(redezur_library_pch PRIVATE ${REDEZUR_WARNINGS} ${REDEZUR_FUZZ_COVERAGE})
  redezur_pch_cacheable(redezur_library_pch)
  target_compile_definitions(redezur_library_pch PRIVATE REDEZUR_BUILDING_LIBRARY)
  target_precompile_headers(redezur_library_pch PRIVATE ${REDEZUR_PCH_STD})
endfunction()

function(redezur_library_speedups target)
  if(REDEZUR_UNITY_BUILD AND target MATCHES "${REDEZUR_UNITY_LIBRARIES}")
    redezur_unity(${target} ${REDEZUR_UNITY_BATCH})
  endif()
  if(REDEZUR_PCH)
    redezur_make_library_pch()
    target_precompile_headers(${target} REUSE_FROM redezur_library_pch)
  endif()
endfunction()
