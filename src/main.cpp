// Process entry: wiring only.
#include <cstdio>
#include <string>

int main() {
  std::fputs("vantrel: not wired yet\n", stderr);
  return 1;
}
