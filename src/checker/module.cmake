quillmere_module(checker PUBLIC_DEPS quillmere_db quillmere_asio PRIVATE_DEPS PkgConfig::CURL)
