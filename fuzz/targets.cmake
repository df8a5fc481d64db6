# The fuzz targets and the sources of src/ each one links: only the reader and what
# it calls (ALL: the whole of src/, for the request layer over the server's objects). Read by fuzz/CMakeLists.txt (the clang libFuzzer build) and by the test
# suite's replay of the corpora (tests/CMakeLists.txt).
set(PELORIN_FUZZ_TARGETS hls_playlist mpd ts_cutter ts_analysis viewer_request json_records archive_index http_request cluster_replies archive_playlist dvr_extract http_connection ffmpeg_input pem)

set(PELORIN_FUZZ_SOURCES_hls_playlist src/ingest/hls_playlist.cpp)
set(PELORIN_FUZZ_SOURCES_mpd src/ingest/mpd.cpp src/runtime/text.cpp)
set(PELORIN_FUZZ_SOURCES_ts_cutter src/ingest/ts_cutter.cpp src/ingest/segment_sniff.cpp)
set(PELORIN_FUZZ_SOURCES_ts_analysis src/media/ts_analysis.cpp)
set(PELORIN_FUZZ_SOURCES_viewer_request src/viewer/viewer_query.cpp src/http/router.cpp src/http/request.cpp
  src/runtime/text.cpp src/config/track_filter.cpp src/archive/segment_names.cpp)
set(PELORIN_FUZZ_SOURCES_json_records src/runtime/json_record.cpp src/runtime/time_text.cpp src/runtime/utf8.cpp
  src/runtime/unicode_space.cpp src/config/settings.cpp src/config/stream_config.cpp)
set(PELORIN_FUZZ_SOURCES_archive_index src/archive/chunk_index.cpp src/config/file_io.cpp src/runtime/utf8.cpp)
set(PELORIN_FUZZ_SOURCES_http_request ALL)
# The server's own connection readers, the in-memory demuxing and the PEM reader link
# the whole of src/ too: the listeners' options, FFmpeg, the TLS context the pair loads into.
set(PELORIN_FUZZ_SOURCES_http_connection ALL)
set(PELORIN_FUZZ_SOURCES_ffmpeg_input ALL)
set(PELORIN_FUZZ_SOURCES_pem ALL)
set(PELORIN_FUZZ_SOURCES_cluster_replies src/cluster/messages.cpp src/runtime/json_record.cpp src/runtime/time_text.cpp
  src/runtime/utf8.cpp src/runtime/unicode_space.cpp)
set(PELORIN_FUZZ_SOURCES_archive_playlist src/viewer/archive_proxy_upstream.cpp src/viewer/token_text.cpp
  src/config/file_io.cpp src/runtime/utf8.cpp src/runtime/text.cpp src/runtime/time_text.cpp)
set(PELORIN_FUZZ_SOURCES_dvr_extract src/archive/extract.cpp src/archive/archive_setup.cpp src/archive/layout.cpp
  src/archive/segment_names.cpp src/archive/chunk_index.cpp src/config/file_io.cpp src/config/stream_config.cpp src/config/settings.cpp
  src/runtime/json_record.cpp src/runtime/unicode_space.cpp src/runtime/time_text.cpp src/runtime/utf8.cpp)
