# What `cmake --install` puts where, under the usual prefixes:
#   bin/benchfw, bin/benchfw-probe, bin/benchfw-sim
#   lib/<multiarch>/libbenchfw_visa.so.0.1.0 (soname libbenchfw_visa.so.0),
#     its development link libbenchfw_visa.so, and libbenchfw_visa.a
#   include/benchfw_visa/visa.h, lib/<multiarch>/pkgconfig/benchfw_visa.pc
#   share/man/man1/benchfw.1, benchfw-probe.1, benchfw-sim.1
#   share/doc/benchfw/: the README, the library's (with its pages in
#     docs/visa/) and the simulator's, the benchmarks, the copyright file,
#     an example of the library's configuration file
#     (/etc/benchfw/visa.conf, which nothing installs: it is the
#     administrator's)
#   lib/udev/rules.d/70-benchfw-usbtmc.rules: USBTMC instruments for the
#     plugdev group (/usr/lib/udev/rules.d under /usr, which udev reads
#     like /lib/udev/rules.d; on Debian 12 they are one folder)
# The header goes into a folder of its own: another VISA library installed
# beside ours may own include/visa.h.
include(GNUInstallDirs)

install(TARGETS benchfw benchfw-probe benchfw-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS benchfw_visa_shared benchfw_visa
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS benchfw_visa_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/visa/include/visa.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/benchfw_visa)

# The .pc file names the prefix relative to itself, so the installed tree
# can be moved (an unpacked package, a scratch prefix) and still build.
file(RELATIVE_PATH _pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(BENCHFW_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
string(REGEX REPLACE "/$" "" BENCHFW_PC_PREFIX "${BENCHFW_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/visa/benchfw_visa.pc.in
  ${PROJECT_BINARY_DIR}/benchfw_visa.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/benchfw_visa.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/benchfw.1 ${PROJECT_SOURCE_DIR}/docs/man/benchfw-probe.1
  ${PROJECT_SOURCE_DIR}/docs/man/benchfw-sim.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/benchmarks.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/visa/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/visa)
# The library's pages keep their place beside its README, so that the
# README's links into ../docs/visa/ hold in the installed tree too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/visa/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs/visa
  FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/sim)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/visa.conf.example
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Not CMAKE_INSTALL_LIBDIR: udev's folder has no multiarch part.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-benchfw-usbtmc.rules DESTINATION lib/udev/rules.d)
