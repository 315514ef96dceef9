#pragma once

namespace vpntolvek::runtime {

// The process entry of `vpntolvek`: runs one mode and returns the exit code.
int agent_main(int argc, char** argv);

}  // namespace vpntolvek::runtime
