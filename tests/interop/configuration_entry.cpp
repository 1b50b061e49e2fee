// The test-only entry that points our library at a configuration file of
// the test's own, exported by a copy of the shared library built for the
// interoperability test alone (the installed library exports the VISA
// functions only, and reads /etc/benchfw/visa.conf).
#include "core/config_file.h"
#include "core/testing.h"

extern "C" __attribute__((visibility("default"))) void
benchfw_visa_use_configuration_file_for_tests(const char* path) {
  benchfw::visa::useConfigurationFileForTests(path ? path : "");
}
