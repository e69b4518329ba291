quillmere_module(html PUBLIC_DEPS quillmere_util PkgConfig::GUMBO)
