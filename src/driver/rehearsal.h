// The entry point of a rehearsal build: one that carries generated
// placeholder images instead of the instrument's firmware. A real instrument
// would store such an image and restart into it, so a rehearsal updater
// talks only to simulated instruments on this machine.
#ifndef BENCHFW_DRIVER_REHEARSAL_H
#define BENCHFW_DRIVER_REHEARSAL_H

#include <string_view>

namespace benchfw {

// True when `resource` can only lead to this machine: a TCPIP resource whose
// host is "localhost", a dotted-decimal address in 127.0.0.0/8 or [::1], or
// a serial resource on a pseudo-terminal (ASRL/dev/pts/N). What follows the
// host or the terminal is the VISA library's to judge. Every other name,
// and every name of a form this does not know, is false.
bool namesInstrumentOnThisMachine(std::string_view resource);

// Refuses a resource that may be a real instrument with one line on
// standard error and status 1, before the VISA library is touched;
// anything else (a wrong argument count included) goes to runFrame.
int runRehearsal(int argc, char** argv);

}  // namespace benchfw

#endif
