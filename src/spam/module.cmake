quillmere_module(spam PUBLIC_DEPS quillmere_db PRIVATE_DEPS Threads::Threads)
