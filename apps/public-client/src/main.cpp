/*
 * Passes the arguments to the agent and returns its exit status.
 */
#include "runtime/agent_main.hpp"

int main(int argc, char** argv) { return vpntolvek::runtime::agent_main(argc, argv); }
