# quillmere_module(NAME [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Builds src/NAME/*.cpp into the static library quillmere_NAME and adds it to quillmere_core.
# A module with a tests/NAME folder gets the test executable NAME_tests.
function(quillmere_module name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "src/${name} has no sources: the module and its tests would drop out")
  endif()
  add_library(quillmere_${name} STATIC ${sources})
  target_include_directories(quillmere_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillmere_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUILLMERE_CORE_MODULES quillmere_${name})
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${name})
    set_property(GLOBAL APPEND PROPERTY QUILLMERE_TEST_MODULES ${name})
  endif()
endfunction()

# quillmere_module_tests(NAME [DEPS ...]): tests/NAME/*.cpp as one GoogleTest executable.
function(quillmere_module_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "tests/${name} holds no *.cpp: its tests would never run")
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE quillmere_${name} quillmere_testing GTest::gtest_main
                                              ${ARG_DEPS})
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QUILLMERE_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
