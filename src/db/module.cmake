quillmere_module(db PUBLIC_DEPS quillmere_util PRIVATE_DEPS PkgConfig::SQLITE3)
