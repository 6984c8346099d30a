// Entry point of Tarvel Display: a command-line mode when the arguments ask for one, else the
// application. The arguments are read before anything else is made, and a command-line mode never
// creates the application, a window or the control server.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.hpp"
#include "app/TarvelDisplayApp.hpp"
#include "runtime/Allocator.hpp"

int main(int argc, char** argv) {
  // Before any thread or large block exists: the policy holds for the whole process.
  tarvel::setAllocatorPolicy();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto status = tarvel::runCommandLine(arguments, tarvel::CommandModes::standard(std::cout), std::cout)) {
    std::cout.flush();
    return *status;
  }
  for (const std::string& argument : arguments)
    if (argument == "--version") {
      std::printf("Tarvel Display %s\n", TARVEL_VERSION);
      return 0;
    }
  return tarvel::runApplication(argc, argv);
}
