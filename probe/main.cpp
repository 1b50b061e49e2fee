/*
 * Hands the whole command line to runProbe and exits with its status.
 */
#include "probe/run.h"

int main(int argc, char** argv) { return benchfw::probe::runProbe(argc, argv); }
