// dorraengine_script <store file> <script file|->: runs a script through the
// engine's script driver and prints what it printed.
#include <fstream>
#include <iostream>
#include <sstream>

#include "script_driver.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dorraengine_script <store file> <script file|->\n";
    return 2;
  }
  std::stringstream script;
  if (std::string(argv[2]) == "-") {
    script << std::cin.rdbuf();
  } else {
    std::ifstream in(argv[2]);
    if (!in) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 2;
    }
    script << in.rdbuf();
  }
  std::cout << vmn::engine::tools::run_script(script.str(), argv[1]);
  return 0;
}
