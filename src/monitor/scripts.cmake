# Check scripts: their output lines, their files, direct runs, the batch and the test tool's run.
target_sources(hivrel_monitor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/script_lines.cc
  ${CMAKE_CURRENT_LIST_DIR}/script_files.cc
  ${CMAKE_CURRENT_LIST_DIR}/script_run.cc
  ${CMAKE_CURRENT_LIST_DIR}/script_batch.cc)
hivrel_unit_test(monitor_scripts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_lines_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/script_files_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/script_run_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/script_batch_test.cc
  LIBS hivrel_monitor hivrel_testing)
