quillmere_module(app PUBLIC_DEPS quillmere_db)
