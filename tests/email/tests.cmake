quillmere_module_tests(email DEPS quillmere_html PkgConfig::SQLITE3 PkgConfig::SODIUM)
# The differential check runs a Python script that lives beside the tests.
target_compile_definitions(email_tests PRIVATE
  QUILLMERE_EMAIL_TEST_DIR="${PROJECT_SOURCE_DIR}/tests/email")
