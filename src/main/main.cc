/*
 * Passes every argument, program name first, to run_process and returns its exit code.
 */
#include <string>
#include <vector>

#include "main/startup.h"

int main(int argc, char** argv) {
  return tollmark::run_process(std::vector<std::string>(argv, argv + argc));
}
