// The command-line client of a running instance: `quillmere wait|list|purge`, for shell steps of
// test suites.
#pragma once

#include <string_view>

namespace quillmere::app {

// Whether argv[1] names a client subcommand.
bool is_client_command(std::string_view word);

// Runs one subcommand; the process's exit status: 0 done, 1 a wait that timed out, 2 a usage
// mistake, an unreachable server or a refusal.
int run_client(int argc, char** argv);

} // namespace quillmere::app
