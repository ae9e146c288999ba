# Install rules and the Debian package.
#
#   <prefix>/<libdir>/korvid/qorbserver       the core, with plugins/ beside it
#   <prefix>/<libdir>/korvid/plugins/         empty: the operator adds plugins
#   <prefix>/bin/qorbserver                   wrapper that runs the core by its real path
#   <prefix>/bin/qorb-inspect
#   <prefix>/include/korvid/plugin_interface.h, korvid_testhost.h
#   <prefix>/<libdir>/libkorvid_testhost.a
#   <prefix>/<libdir>/pkgconfig/korvid-plugin.pc, korvid-testhost.pc
#   <prefix>/<libdir>/cmake/KorvidPlugin/     find_package(KorvidPlugin)
#   <prefix>/share/korvid/examples/           example sources, CMakeLists.txt, built .so
#   <prefix>/lib/systemd/system/qorbserver.service
#
# Paths that name the prefix (the unit's ExecStart) are written at install
# time, so `cmake --install --prefix` and CPack (prefix /usr) get their own;
# the wrapper and the pkg-config files find the prefix relative to themselves.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORVID_INSTALL_EXEDIR ${CMAKE_INSTALL_LIBDIR}/korvid)
set(KORVID_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KorvidPlugin)
set(KORVID_INSTALL_EXAMPLEDIR ${CMAKE_INSTALL_DATADIR}/korvid/examples)
set(_pkg ${CMAKE_BINARY_DIR}/packaging)
set(_src ${PROJECT_SOURCE_DIR}/packaging)

# ---- The core -------------------------------------------------------------
if(TARGET qorbserver)
  install(TARGETS qorbserver RUNTIME DESTINATION ${KORVID_INSTALL_EXEDIR})
  install(DIRECTORY DESTINATION ${KORVID_INSTALL_EXEDIR}/plugins)

  file(RELATIVE_PATH KORVID_BIN_TO_EXE /${CMAKE_INSTALL_BINDIR} /${KORVID_INSTALL_EXEDIR}/qorbserver)
  configure_file(${_src}/qorbserver.sh.in ${_pkg}/qorbserver @ONLY)
  install(PROGRAMS ${_pkg}/qorbserver DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The unit names the executable by its absolute path, known at install time.
  install(CODE "
    set(KORVID_EXE \"\${CMAKE_INSTALL_PREFIX}/${KORVID_INSTALL_EXEDIR}/qorbserver\")
    set(KORVID_EXE_DIR \"\${CMAKE_INSTALL_PREFIX}/${KORVID_INSTALL_EXEDIR}\")
    set(KORVID_PLUGIN_DIR \"\${KORVID_EXE_DIR}/plugins\")
    configure_file(\"${_src}/qorbserver.service.in\" \"${_pkg}/unit/qorbserver.service\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
         TYPE FILE FILES \"${_pkg}/unit/qorbserver.service\")
  ")
endif()

# ---- The SDK: header, test host, CMake package, qorb-inspect, docs -----------
# Every destination comes from GNUInstallDirs, so a multiarch CMAKE_INSTALL_LIBDIR
# puts the libraries, .pc files and CMake package of each architecture apart.
# Besides the files above: korvid_add_plugin and i386-toolchain.cmake in the
# CMake package, writing-plugins.md and operating.md in <prefix>/share/doc/korvid,
# the man pages qorbserver(8) and qorb-inspect(1) in <prefix>/share/man.
install(FILES ${PROJECT_SOURCE_DIR}/core/plugin_interface.h
              ${PROJECT_SOURCE_DIR}/sdk/testhost/korvid_testhost.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvid)
install(TARGETS korvid_plugin_sdk EXPORT KorvidPluginTargets)
install(TARGETS korvid_testhost EXPORT KorvidTestHostTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT KorvidPluginTargets NAMESPACE Korvid:: DESTINATION ${KORVID_INSTALL_CMAKEDIR})
install(EXPORT KorvidTestHostTargets NAMESPACE Korvid:: DESTINATION ${KORVID_INSTALL_CMAKEDIR})
set(KORVID_PLUGIN_INSTALL_DIR ${KORVID_INSTALL_EXEDIR}/plugins)
math(EXPR KORVID_WORD_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
configure_package_config_file(${_src}/KorvidPluginConfig.cmake.in
  ${_pkg}/KorvidPluginConfig.cmake INSTALL_DESTINATION ${KORVID_INSTALL_CMAKEDIR}
  PATH_VARS KORVID_PLUGIN_INSTALL_DIR)
# The header fits 32- and 64-bit builds alike; the config file offers the
# test host only to builds of its own word size.
write_basic_package_version_file(${_pkg}/KorvidPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${_pkg}/KorvidPluginConfig.cmake ${_pkg}/KorvidPluginConfigVersion.cmake
              ${_src}/KorvidPluginFunctions.cmake ${_src}/i386-toolchain.cmake
        DESTINATION ${KORVID_INSTALL_CMAKEDIR})

file(RELATIVE_PATH KORVID_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KORVID_PC_TO_PREFIX "${KORVID_PC_TO_PREFIX}")
configure_file(${_src}/korvid-plugin.pc.in ${_pkg}/korvid-plugin.pc @ONLY)
configure_file(${_src}/korvid-testhost.pc.in ${_pkg}/korvid-testhost.pc @ONLY)
install(FILES ${_pkg}/korvid-plugin.pc ${_pkg}/korvid-testhost.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qorb-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Its default folder: the installed core's plugins/, relative to the tool.
file(RELATIVE_PATH _inspect_to_plugins /${CMAKE_INSTALL_BINDIR} /${KORVID_PLUGIN_INSTALL_DIR})
target_compile_definitions(qorb-inspect PRIVATE KORVID_INSPECT_PLUGIN_DIR="${_inspect_to_plugins}")

install(FILES ${PROJECT_SOURCE_DIR}/docs/writing-plugins.md ${PROJECT_SOURCE_DIR}/docs/operating.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qorbserver.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qorb-inspect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- Examples: for the operator to copy into plugins/ ------------------------
install(FILES ${PROJECT_SOURCE_DIR}/examples/event_logger.c
              ${PROJECT_SOURCE_DIR}/examples/producer.c
              ${PROJECT_SOURCE_DIR}/examples/consumer.c
              ${PROJECT_SOURCE_DIR}/examples/example_codes.h
        DESTINATION ${KORVID_INSTALL_EXAMPLEDIR})
install(FILES ${_src}/examples-CMakeLists.txt DESTINATION ${KORVID_INSTALL_EXAMPLEDIR}
        RENAME CMakeLists.txt)
install(TARGETS example_event_logger example_producer example_consumer
        LIBRARY DESTINATION ${KORVID_INSTALL_EXAMPLEDIR})

# ---- Debian package: cpack -G DEB --------------------------------------------
set(CPACK_PACKAGE_NAME korvid)
set(CPACK_PACKAGE_VENDOR "Korvid")
set(CPACK_PACKAGE_CONTACT "Korvid maintainers <korvid@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvid core: plugin host and event bus of the video-recording server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies from the shared libraries the executables link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
include(CPack)
