/*
 * Hands the process arguments to the updater and returns its exit code.
 */
#include "updater/updater_main.hpp"

int main(int argc, char** argv) { return vpntolvek::updater::updater_process_main(argc, argv); }
