# Sourced by the scripts: the one choice of CMake generator.
#
#   choose_generator BUILD_DIR   sets the array `generator` to the -G
#                                arguments for configuring BUILD_DIR
#
# Ninja when it is installed, Unix Makefiles otherwise; nothing for a build
# directory that is already configured, which keeps the generator it was
# made with.
choose_generator() {
  generator=()
  [[ -f $1/CMakeCache.txt ]] && return 0
  if command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  else
    generator=(-G "Unix Makefiles")
  fi
}
