// The capture server's TLS and AUTH as the settings ask for them, and `quillmere cert`.
#pragma once

#include "app/startup.hpp"
#include "db/database.hpp"
#include "smtp/server.hpp"

#include <filesystem>

namespace quillmere::app {

// AUTH users, whether STARTTLS is required, and the TLS certificate: the smtp_tls_cert and
// smtp_tls_key settings when both are set, else the local CA's in <data dir>/tls, made or renewed
// now. Without a usable certificate the dialect has no TLS (the TLS listeners stay closed) and
// the reason is logged.
smtp::Dialect smtp_dialect(db::Database& db, const std::filesystem::path& data_dir);

// `quillmere cert [--data-dir DIR]`: makes the local CA when it is missing and prints where it is
// and how the usual clients are told to trust it. The process's exit status.
int run_cert_command(int argc, char** argv);

} // namespace quillmere::app
