#include "cli/entry.hpp"

int main(int argc, char** argv) { tarnwick::frontend::run_main(argc, argv); }
