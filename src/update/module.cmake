# Signed self-update: where releases are announced and the key their signatures must verify
# against are fixed when the program is built.
set(QUILLMERE_UPDATE_ENDPOINT "https://releases.quillmere.dev/releases/update.json" CACHE STRING
    "HTTPS address of the release manifest")
set(QUILLMERE_UPDATE_PUBKEY "RWSlYrKivA+xTW/zFi3NS3dfr0gFKrgXtQSMcR/xl8cV98u9seqMG189" CACHE STRING
    "minisign public key that release packages must be signed with (the key line of the .pub \
file, or the base64 text of the whole .pub file)")
# Test builds trust a key made for them in the build directory, so the browser tests can publish a
# signed release on loopback. Its secret key stays in that directory; release builds leave this off.
option(QUILLMERE_UPDATE_TEST_KEY
       "Trust a signing key generated in the build directory instead of QUILLMERE_UPDATE_PUBKEY" OFF)
set(QUILLMERE_UPDATE_TRUSTED_KEY "${QUILLMERE_UPDATE_PUBKEY}")
if(QUILLMERE_UPDATE_TEST_KEY)
  set(update_test_key_dir ${PROJECT_BINARY_DIR}/update-test-key)
  if(NOT EXISTS ${update_test_key_dir}/release.pub OR NOT EXISTS ${update_test_key_dir}/release.key)
    find_program(MINISIGN_PROGRAM minisign REQUIRED)
    file(MAKE_DIRECTORY ${update_test_key_dir})
    file(REMOVE ${update_test_key_dir}/release.pub ${update_test_key_dir}/release.key)
    execute_process(COMMAND ${MINISIGN_PROGRAM} -G -W -p release.pub -s release.key
                    WORKING_DIRECTORY ${update_test_key_dir}
                    RESULT_VARIABLE minisign_status OUTPUT_QUIET ERROR_VARIABLE minisign_error)
    if(NOT minisign_status EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key: ${minisign_error}")
    endif()
  endif()
  # The .pub file is a comment line followed by the key line.
  file(STRINGS ${update_test_key_dir}/release.pub update_test_key_lines)
  list(GET update_test_key_lines 1 QUILLMERE_UPDATE_TRUSTED_KEY)
  message(STATUS "Update packages must be signed with the test key in ${update_test_key_dir}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/update_keys.hpp.in
               ${PROJECT_BINARY_DIR}/generated/update/update_keys.hpp @ONLY)
quillmere_module(update PUBLIC_DEPS quillmere_util quillmere_asio
                 PRIVATE_DEPS PkgConfig::CURL PkgConfig::SODIUM)
if(TARGET quillmere_update)
  target_include_directories(quillmere_update PRIVATE ${PROJECT_BINARY_DIR}/generated)
endif()
