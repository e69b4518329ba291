# Signed self-update: where releases are announced and the key their signatures must verify
# against are fixed when the program is built.
set(QUILLMERE_UPDATE_ENDPOINT "https://releases.quillmere.dev/releases/update.json" CACHE STRING
    "HTTPS address of the release manifest")
set(QUILLMERE_UPDATE_PUBKEY "RWSlYrKivA+xTW/zFi3NS3dfr0gFKrgXtQSMcR/xl8cV98u9seqMG189" CACHE STRING
    "minisign public key that release packages must be signed with (the key line of the .pub \
file, or the base64 text of the whole .pub file)")
configure_file(${CMAKE_CURRENT_LIST_DIR}/update_keys.hpp.in
               ${PROJECT_BINARY_DIR}/generated/update/update_keys.hpp @ONLY)
quillmere_module(update PUBLIC_DEPS quillmere_util quillmere_asio
                 PRIVATE_DEPS PkgConfig::CURL PkgConfig::SODIUM)
if(TARGET quillmere_update)
  target_include_directories(quillmere_update PRIVATE ${PROJECT_BINARY_DIR}/generated)
endif()
