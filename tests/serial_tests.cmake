# Read by ctest after the tests are discovered. The players decode and show video in
# real time: beside the suite's other thirty jobs they lose frames to the machine, not
# to the server, so they run alone.
set_tests_properties(
  DashPlayersE2e.VlcPlaysFromARunsFirstDocument
  DashPlayersE2e.GStreamerPlaysFromARunsFirstDocument
  DashPlayersE2e.VlcPlaysARunMadeOld
  DashPlayersE2e.GStreamerPlaysARunMadeOld
  DashPlayersE2e.VlcAcrossARestart
  DashPlayersE2e.GStreamerAcrossARestart
  PROPERTIES RUN_SERIAL TRUE)
