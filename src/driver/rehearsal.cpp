/*
 * Refuses, in a rehearsal build, a lone resource argument that might reach a real instrument;
 * every other invocation passes unchanged to runFrame.
 */
#include "driver/rehearsal.h"

#include <cstdio>

#include "driver/run_frame.h"

namespace benchfw {

int runRehearsal(int argc, char** argv) {
  // Only a single argument is judged here; any other count goes to runFrame.
  if (argc == 2 && !namesInstrumentOnThisMachine(argv[1])) {
    std::fprintf(stderr,
                 "This benchfw carries placeholder images, not firmware, and updates only "
                 "simulated instruments on this machine (TCPIP on localhost, 127.x.x.x or "
                 "[::1]; ASRL/dev/pts/N); to update an instrument, build it with "
                 "-DBENCHFW_MAIN_IMAGE=/path/to/main.bin -DBENCHFW_SUB_IMAGE=/path/to/sub.bin\n");
    return 1;
  }
  return runFrame(argc, argv);
}

}  // namespace benchfw
