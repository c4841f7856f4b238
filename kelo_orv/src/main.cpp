/*
 * Hands the command line to run_main and returns its result.
 */
#include "entry.hpp"

int main(int argc, char** argv) {
  return kelo_orv::run_main(argc, argv);
}
