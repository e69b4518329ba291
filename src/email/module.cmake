quillmere_module(email PUBLIC_DEPS quillmere_db PRIVATE_DEPS PkgConfig::GMIME PkgConfig::RE2
                 PkgConfig::GUMBO)
