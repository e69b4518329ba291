quillmere_module_tests(util DEPS PkgConfig::RE2)
