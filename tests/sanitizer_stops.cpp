// Built with the host tests' sanitizer flags: undefined behaviour must end the
// process at the first finding, so that no host test can scroll past one.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
  int Large = INT_MAX - 1 + argc;  // INT_MAX, unknown to the compiler
  int Sum = Large + argc;          // signed overflow
  std::printf("the process went on after undefined behaviour (%d)\n", Sum);
  return 0;
}
