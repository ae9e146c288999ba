# Third-party libraries, all from Debian's archive (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# wxBase only, through the wx-config script of the target architecture.
if(NOT KORVID_WX_CONFIG)
  find_program(KORVID_WX_CONFIG NAMES wx-config REQUIRED)
endif()
execute_process(COMMAND ${KORVID_WX_CONFIG} --cxxflags base
                OUTPUT_VARIABLE _wx_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${KORVID_WX_CONFIG} --libs base
                OUTPUT_VARIABLE _wx_libs OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(_wx_cxxflags UNIX_COMMAND "${_wx_cxxflags}")
separate_arguments(_wx_libs UNIX_COMMAND "${_wx_libs}")
set(_wx_incs "")
set(_wx_defs "")
set(_wx_opts "")
foreach(f IN LISTS _wx_cxxflags)
  if(f MATCHES "^-I(.*)")
    list(APPEND _wx_incs "${CMAKE_MATCH_1}")
  elseif(f MATCHES "^-D(.*)")
    list(APPEND _wx_defs "${CMAKE_MATCH_1}")
  else()
    list(APPEND _wx_opts "${f}")
  endif()
endforeach()
add_library(korvid_wxbase INTERFACE)
target_include_directories(korvid_wxbase SYSTEM INTERFACE ${_wx_incs})
target_compile_definitions(korvid_wxbase INTERFACE ${_wx_defs})
target_compile_options(korvid_wxbase INTERFACE ${_wx_opts})
target_link_libraries(korvid_wxbase INTERFACE ${_wx_libs})

pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(LIBDAEMON REQUIRED IMPORTED_TARGET libdaemon)
# sd_notify for the foreground mode under a service manager.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# tcmalloc minimal: the process allocator and the source of the heap reading.
add_library(korvid_allocator INTERFACE)
if(KORVID_TCMALLOC)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  target_link_libraries(korvid_allocator INTERFACE PkgConfig::TCMALLOC)
  target_compile_definitions(korvid_allocator INTERFACE KORVID_HAVE_TCMALLOC=1)
endif()

if(KORVID_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(KORVID_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
