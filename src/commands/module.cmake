quillmere_module(commands PUBLIC_DEPS quillmere_db quillmere_search quillmere_smtp quillmere_checker quillmere_spam quillmere_update
                 quillmere_asio PRIVATE_DEPS quillmere_html quillmere_email)
