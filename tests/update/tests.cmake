quillmere_module_tests(update DEPS PkgConfig::SODIUM)
# The release server is a Python script beside the tests.
target_compile_definitions(update_tests PRIVATE
  QUILLMERE_UPDATE_TEST_DIR="${PROJECT_SOURCE_DIR}/tests/update")
# A program that installs an update and restarts into it: the restart replaces the process that
# calls it, so it cannot run inside the test executable itself.
add_executable(update_restart_helper ${PROJECT_SOURCE_DIR}/tests/update/helper/restart_helper.cpp)
target_link_libraries(update_restart_helper PRIVATE quillmere_update)
add_dependencies(update_tests update_restart_helper)
