# Read by cpack before it installs or packages a rehearsal build: stop.
message(FATAL_ERROR "This is a rehearsal build (placeholder images, simulated instruments "
  "only): it is never packaged. Configure a release build with "
  "-DBENCHFW_MAIN_IMAGE=/path/to/main.bin -DBENCHFW_SUB_IMAGE=/path/to/sub.bin "
  "and package that.")
