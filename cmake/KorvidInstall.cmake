# Install rules. The layout, for a prefix P (/usr for the Debian packages,
# where <libdir> is the multiarch folder, lib/x86_64-linux-gnu or
# lib/i386-linux-gnu, and <sysconfdir> is /etc):
#
#   P/lib/korvid/qorbserver             the core, with plugins/ beside it
#   P/lib/korvid/plugins/               empty: the plugins the core loads
#   P/lib/korvid/core.xml               link to <sysconfdir>/korvid/core.xml
#   P/lib/korvid/examples/              the built example plugins (not loaded), the
#                                       camera and the recorder among them
#   <sysconfdir>/korvid/core.xml        the memory setting, in the core's own form
#   P/bin/qorbserver                    wrapper that runs the core by its real path
#   P/bin/qorb-inspect
#   <unitdir>/qorbserver.service        the foreground unit (Type=notify)
#   <unitdir>/qorbserver-forking.service  the daemon-mode unit (Type=forking)
#   <unitdir>/qorbserver*.service.d/video-plugins.conf
#                                       32-bit x86 only: what the camera and the
#                                       recorder need of the units
#   P/include/korvid/plugin_interface.h, plugin_log.h, plugin_settings.h,
#                                       korvid_testhost.h, example_codes.h
#   P/<libdir>/libkorvid_testhost.a
#   P/<libdir>/korvid/qorb-inspect      the inspector of <libdir>'s architecture
#                                       (multiarch <libdir> only: beside another
#                                       architecture's SDK)
#   P/<libdir>/pkgconfig/korvid-plugin.pc, korvid-testhost.pc
#   P/<libdir>/cmake/KorvidPlugin/      find_package(KorvidPlugin)
#   P/share/korvid/examples/            example sources and their CMakeLists.txt
#
# The core sits in lib/korvid, not in the multiarch folder: it finds its
# plugins/ beside its own executable, and there is one core per machine.
# Paths that name the prefix (the units' ExecStart, the core.xml link, the
# pkg-config files) are written at install time, so `cmake --install
# --prefix` gets its own; the wrapper finds the prefix relative to itself.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORVID_INSTALL_EXAMPLE_PLUGINDIR ${KORVID_INSTALL_EXEDIR}/examples)
set(KORVID_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KorvidPlugin)
set(KORVID_INSTALL_EXAMPLEDIR ${CMAKE_INSTALL_DATADIR}/korvid/examples)
set(KORVID_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
    "Folder of the systemd units: absolute, or relative to the prefix")
set(_pkg ${CMAKE_BINARY_DIR}/packaging)
set(_src ${PROJECT_SOURCE_DIR}/packaging)

# ---- The core -------------------------------------------------------------
if(TARGET qorbserver)
  install(TARGETS qorbserver RUNTIME DESTINATION ${KORVID_INSTALL_EXEDIR})
  install(DIRECTORY DESTINATION ${KORVID_INSTALL_EXEDIR}/plugins)

  file(RELATIVE_PATH KORVID_BIN_TO_EXE /${CMAKE_INSTALL_BINDIR} /${KORVID_INSTALL_EXEDIR}/qorbserver)
  configure_file(${_src}/qorbserver.sh.in ${_pkg}/qorbserver @ONLY)
  install(PROGRAMS ${_pkg}/qorbserver DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The setting lives under sysconfdir; the core reads and rewrites core.xml
  # in its own folder, which is a link to it, so nothing under the prefix is
  # written at run time.
  install(FILES ${_src}/core.xml DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/korvid)

  # 32-bit x86 plugins may run on a 64-bit kernel: the unit allows both ABIs.
  # There the camera and the recorder need a drop-in for both units (see
  # packaging/video-plugins-i386.conf; Debian's korvid-video on i386).
  set(KORVID_VIDEO_TEXTREL FALSE)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)")
    set(KORVID_SYSCALL_ARCHS "native x86")
    if(TARGET example_camera)
      set(KORVID_VIDEO_TEXTREL TRUE)
    endif()
  else()
    set(KORVID_SYSCALL_ARCHS "native")
  endif()

  set(_video_dropin "")
  if(KORVID_VIDEO_TEXTREL)
    set(_video_dropin "file(INSTALL DESTINATION \"\${_unitdir}/\${_unit}.d\" TYPE FILE
             FILES \"${_src}/video-plugins-i386.conf\" RENAME video-plugins.conf)")
  endif()
  install(CODE "
    set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    macro(korvid_full var dir)
      if(IS_ABSOLUTE \"\${dir}\")
        set(\${var} \"\${dir}\")
      else()
        set(\${var} \"\${_prefix}/\${dir}\")
      endif()
    endmacro()
    korvid_full(KORVID_EXE_DIR \"${KORVID_INSTALL_EXEDIR}\")
    korvid_full(_etc \"${CMAKE_INSTALL_SYSCONFDIR}\")
    korvid_full(_unitdir \"${KORVID_SYSTEMD_UNITDIR}\")
    set(KORVID_EXE \"\${KORVID_EXE_DIR}/qorbserver\")
    set(KORVID_PLUGIN_DIR \"\${KORVID_EXE_DIR}/plugins\")
    set(KORVID_SETTINGS_DIR \"\${_etc}/korvid\")
    set(KORVID_SETTINGS_FILE \"\${KORVID_SETTINGS_DIR}/core.xml\")
    set(KORVID_SYSCALL_ARCHS \"${KORVID_SYSCALL_ARCHS}\")

    set(_link \"\$ENV{DESTDIR}\${KORVID_EXE_DIR}/core.xml\")
    message(STATUS \"Installing: \${_link} -> \${KORVID_SETTINGS_FILE}\")
    file(CREATE_LINK \"\${KORVID_SETTINGS_FILE}\" \"\${_link}\" SYMBOLIC)

    foreach(_unit qorbserver.service qorbserver-forking.service)
      configure_file(\"${_src}/\${_unit}.in\" \"${_pkg}/unit/\${_unit}\" @ONLY)
      file(INSTALL DESTINATION \"\${_unitdir}\" TYPE FILE FILES \"${_pkg}/unit/\${_unit}\")
      ${_video_dropin}
    endforeach()
  ")
endif()

# ---- The SDK: header, test host, CMake package, qorb-inspect, docs -----------
# Every destination comes from GNUInstallDirs, so a multiarch CMAKE_INSTALL_LIBDIR
# puts the libraries, .pc files and CMake package of each architecture apart.
# Besides the files above: korvid_add_plugin and i386-toolchain.cmake in the
# CMake package, writing-plugins.md and operating.md in <prefix>/share/doc/korvid,
# the man pages qorbserver(8) and qorb-inspect(1) in <prefix>/share/man.
install(FILES ${PROJECT_SOURCE_DIR}/core/plugin_interface.h
              ${PROJECT_SOURCE_DIR}/core/plugin_log.h
              ${PROJECT_SOURCE_DIR}/core/plugin_settings.h
              ${PROJECT_SOURCE_DIR}/sdk/testhost/korvid_testhost.h
              ${PROJECT_SOURCE_DIR}/examples/example_codes.h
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
  PATH_VARS KORVID_PLUGIN_INSTALL_DIR KORVID_INSTALL_EXAMPLEDIR)
# The header fits 32- and 64-bit builds alike; the config file offers the
# test host only to builds of its own word size.
write_basic_package_version_file(${_pkg}/KorvidPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${_pkg}/KorvidPluginConfig.cmake ${_pkg}/KorvidPluginConfigVersion.cmake
              ${_src}/KorvidPluginFunctions.cmake ${_src}/i386-toolchain.cmake
        DESTINATION ${KORVID_INSTALL_CMAKEDIR})

# The pkg-config files name the prefix plainly (pkg-config prints the paths
# as they stand), so they are written when the prefix is known.
install(CODE "
  set(KORVID_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(KORVID_INSTALL_EXEDIR \"${KORVID_INSTALL_EXEDIR}\")
  foreach(_pc korvid-plugin korvid-testhost)
    configure_file(\"${_src}/\${_pc}.pc.in\" \"${_pkg}/pc/\${_pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
         TYPE FILE FILES \"${_pkg}/pc/\${_pc}.pc\")
  endforeach()
")

install(TARGETS qorb-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# In a multiarch layout, each architecture's SDK brings its own inspector, so
# that a 32-bit plugin can be inspected beside a 64-bit core (and the other
# way round): <libdir>/korvid/qorb-inspect.
set(KORVID_INSTALL_ARCH_INSPECTDIR "")
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR MATCHES "/${CMAKE_LIBRARY_ARCHITECTURE}$")
  set(KORVID_INSTALL_ARCH_INSPECTDIR ${CMAKE_INSTALL_LIBDIR}/korvid)
  install(TARGETS qorb-inspect RUNTIME DESTINATION ${KORVID_INSTALL_ARCH_INSPECTDIR})
endif()
# Its default folder, the installed core's plugins/, relative to the tool in
# either place.
file(RELATIVE_PATH _inspect_to_plugins /${CMAKE_INSTALL_BINDIR} /${KORVID_PLUGIN_INSTALL_DIR})
set(_arch_inspect_to_plugins "")
if(KORVID_INSTALL_ARCH_INSPECTDIR)
  file(RELATIVE_PATH _arch_inspect_to_plugins /${KORVID_INSTALL_ARCH_INSPECTDIR}
       /${KORVID_PLUGIN_INSTALL_DIR})
endif()
target_compile_definitions(qorb-inspect PRIVATE
  KORVID_INSPECT_PLUGIN_DIR="${_inspect_to_plugins}"
  KORVID_ARCH_INSPECT_PLUGIN_DIR="${_arch_inspect_to_plugins}")

install(FILES ${PROJECT_SOURCE_DIR}/docs/writing-plugins.md ${PROJECT_SOURCE_DIR}/docs/operating.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qorbserver.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qorb-inspect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- Examples ---------------------------------------------------------------
# The sources, to build out of tree against the installed SDK.
install(FILES ${PROJECT_SOURCE_DIR}/examples/event_logger.c
              ${PROJECT_SOURCE_DIR}/examples/producer.c
              ${PROJECT_SOURCE_DIR}/examples/consumer.c
              ${PROJECT_SOURCE_DIR}/examples/example_codes.h
        DESTINATION ${KORVID_INSTALL_EXAMPLEDIR})
install(FILES ${_src}/examples-CMakeLists.txt DESTINATION ${KORVID_INSTALL_EXAMPLEDIR}
        RENAME CMakeLists.txt)
# The built plugins, beside plugins/ rather than in it: the operator enables
# one with a link from plugins/.
install(TARGETS example_event_logger example_producer example_consumer
        LIBRARY DESTINATION ${KORVID_INSTALL_EXAMPLE_PLUGINDIR})
# The camera and the recorder: their sources (without their unit tests) and
# the header of their events for other plugins, the built plugins beside the
# others (Debian's korvid-video package).
install(FILES ${PROJECT_SOURCE_DIR}/examples/video_events.h DESTINATION ${KORVID_INSTALL_EXAMPLEDIR})
foreach(_dir video camera recorder)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/${_dir} DESTINATION ${KORVID_INSTALL_EXAMPLEDIR}
          FILES_MATCHING PATTERN "*.h" PATTERN "*.cc" PATTERN "*.map" PATTERN "*_test.cc" EXCLUDE)
endforeach()
if(TARGET example_camera AND TARGET example_recorder)
  install(TARGETS example_camera example_recorder
          LIBRARY DESTINATION ${KORVID_INSTALL_EXAMPLE_PLUGINDIR})
endif()
