#include "driver/rehearsal.h"
#include "driver/run_frame.h"

int main(int argc, char** argv) {
#ifdef BENCHFW_REHEARSAL
  // Built with placeholder images: simulated instruments only.
  return benchfw::runRehearsal(argc, argv);
#else
  return benchfw::runFrame(argc, argv);
#endif
}
