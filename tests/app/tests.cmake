quillmere_module_tests(app DEPS PkgConfig::SQLITE3)
# The start-up tests run the program itself.
add_dependencies(app_tests quillmere)
