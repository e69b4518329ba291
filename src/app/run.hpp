// The program's entry: parses the command line, sets up logging and runs until the end.
#pragma once

namespace quillmere {

// Returns the process exit status.
int run(int argc, char** argv);

} // namespace quillmere
