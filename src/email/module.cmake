quillmere_module(email PUBLIC_DEPS quillmere_db PRIVATE_DEPS quillmere_html PkgConfig::GMIME
                 PkgConfig::RE2)
