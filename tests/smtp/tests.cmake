quillmere_module_tests(smtp)

# Running out of descriptors, in a build of the server without UndefinedBehaviorSanitizer's check
# of dynamic types: that check opens a pipe the first time it meets a type, so with no descriptor
# left it fails on sound code. The server and what it runs on are compiled into the test itself,
# so that the option reaches all of them; AddressSanitizer and the other checks stay on.
file(GLOB smtp_descriptor_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/smtp/*.cpp
     ${PROJECT_SOURCE_DIR}/src/util/*.cpp)
add_executable(smtp_descriptor_tests ${PROJECT_SOURCE_DIR}/tests/smtp/descriptors/descriptors_test.cpp
               ${PROJECT_SOURCE_DIR}/tests/smtp/harness.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/smtp_client.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp ${smtp_descriptor_sources})
target_include_directories(smtp_descriptor_tests PRIVATE ${PROJECT_SOURCE_DIR}/src
                           ${PROJECT_SOURCE_DIR}/tests ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(smtp_descriptor_tests PRIVATE quillmere_asio spdlog::spdlog fmt::fmt
                      PkgConfig::UUID PkgConfig::SODIUM nlohmann_json::nlohmann_json
                      OpenSSL::SSL OpenSSL::Crypto GTest::gtest_main)
target_compile_definitions(smtp_descriptor_tests PRIVATE
                           QUILLMERE_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
if(QUILLMERE_SANITIZE)
  target_compile_options(smtp_descriptor_tests PRIVATE -fno-sanitize=vptr)
endif()
gtest_discover_tests(smtp_descriptor_tests DISCOVERY_TIMEOUT 60)
