/*
 * Hands argc and argv to run_main; should that return, the exit status is 0.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { tarnwick::cli::run_main(argc, argv); }
