find_package(OpenSSL REQUIRED)
quillmere_module_tests(checker DEPS PkgConfig::CURL PkgConfig::SQLITE3 OpenSSL::SSL)
