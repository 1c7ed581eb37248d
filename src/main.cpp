/*
 * Passes the command-line arguments on to the shell's run function.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) { lumivane::shell::run(argc, argv); }
