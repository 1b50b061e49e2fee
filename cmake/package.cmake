# `cpack -G DEB` (in the build directory) builds benchfw_<version>_amd64.deb
# from the install rules, its Depends computed by dpkg-shlibdeps (dpkg-dev)
# from what the binaries and the library link. Only a build with both real
# images may be packaged: a rehearsal build's benchfw carries placeholder
# images, and cpack refuses it.
set(CPACK_PACKAGE_NAME benchfw)
set(CPACK_PACKAGE_VENDOR benchfw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for a bench instrument, with its VISA library and simulator")
set(CPACK_PACKAGE_DESCRIPTION "benchfw updates both firmware applications of a bench instrument \
over a raw socket, VXI-11, HiSLIP, USBTMC, GPIB or a serial line. The package also holds \
benchfw-probe, which looks at an instrument before an update and changes nothing in it, \
benchfw-sim, a simulated instrument for rehearsing updates, and libbenchfw_visa, \
a VISA instrument I/O C library (shared and static, with visa.h and a pkg-config file).")
set(CPACK_PACKAGE_CONTACT "benchfw maintainers <benchfw@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # benchfw_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
# cpack reads the project's configuration file before it installs anything:
# the refusal comes first and alone, even in a build tree where only
# benchfw and benchfw-sim were built (scripts/try.sh).
if(BENCHFW_REHEARSAL)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/refuse_rehearsal_package.cmake)
endif()
include(CPack)
