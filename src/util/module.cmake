quillmere_module(util PUBLIC_DEPS spdlog::spdlog fmt::fmt PkgConfig::UUID PkgConfig::SODIUM
                                  nlohmann_json::nlohmann_json)
target_include_directories(quillmere_util PUBLIC ${PROJECT_BINARY_DIR}/generated)
