#include <cstdio>
int main() { std::puts("lumivane " LUMIVANE_VERSION); return 0; }
