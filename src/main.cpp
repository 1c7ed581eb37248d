#include "lib.hpp"

int main(int argc, char** argv) { lumivane::lib::run(argc, argv); }
