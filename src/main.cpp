// The executable's entry: everything happens in quillmere::run.
#include "app/run.hpp"

int main(int argc, char** argv) { return quillmere::run(argc, argv); }
