# Files compiled on their own in batched (PELORIN_UNITY) builds: their file-local
# names clash with a neighbour's in one batch. A clash shows as a redefinition or
# ambiguity error in a Unity/unity_N_cxx.cxx file; add the file named there.
set(PELORIN_UNITY_ALONE
  bench/archive_writer_bench.cpp
  bench/broadcast_status_bench.cpp
  bench/delivery_bench.cpp
  bench/session_validate_bench.cpp
  src/admin/channels_apply.cpp
  src/archive/layout.cpp
  src/http/client.cpp
  src/http/json_body.cpp
  src/http/request.cpp
  src/http/router.cpp
  src/http/server_h2.cpp
  src/ingest/fetch_hls.cpp
  src/viewer/token_revalidate.cpp
  tests/archive/cleanup_test.cpp
  tests/archive/playback_e2e_test.cpp
  tests/archive/writer_test.cpp
  tests/channel/sources_e2e_test.cpp
  tests/cluster/cluster_e2e_test.cpp
  tests/config/first_run_config_test.cpp
  tests/config/paths_test.cpp
  tests/harness/http_client.cpp
  tests/http/server_listener_test.cpp
  tests/http/server_router_test.cpp
  tests/viewer/fmp4_output_test.cpp
  tests/viewer/hls_playlist_test.cpp
  tests/viewer/hls_segment_test.cpp
  tests/viewer/outputs_e2e_test.cpp
  tests/viewer/routes_e2e_test.cpp
  tests/viewer/routes_test.cpp
  tests/viewer/sessions_e2e_test.cpp
)
list(TRANSFORM PELORIN_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)
set(_dirs ${CMAKE_SOURCE_DIR})
if(PELORIN_TESTS)
  list(APPEND _dirs ${CMAKE_SOURCE_DIR}/tests)
endif()
if(PELORIN_BENCH)
  list(APPEND _dirs ${CMAKE_SOURCE_DIR}/bench)
endif()
set_source_files_properties(${PELORIN_UNITY_ALONE} DIRECTORY ${_dirs}
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# scripts/test names the targets whose batches failed here and builds them file by file.
set(PELORIN_UNITY_OFF "" CACHE STRING "Targets built file by file even when PELORIN_UNITY is on")
foreach(_t IN LISTS PELORIN_UNITY_OFF)
  if(TARGET ${_t})
    set_target_properties(${_t} PROPERTIES UNITY_BUILD OFF)
  endif()
endforeach()
