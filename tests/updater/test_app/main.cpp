// Stands in for an installed release: prints the version it was built with.
#include <cstdio>

int main() {
  std::puts(UPDATER_TEST_APP_VERSION);
  return 0;
}
