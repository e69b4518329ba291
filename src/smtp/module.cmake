# OpenSSL is public: the TLS ports' streams are Asio SSL streams over it.
quillmere_module(smtp PUBLIC_DEPS quillmere_util quillmere_asio OpenSSL::SSL OpenSSL::Crypto)
