quillmere_module(commands PUBLIC_DEPS quillmere_db PRIVATE_DEPS PkgConfig::GUMBO)
