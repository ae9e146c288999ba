# Builds 32-bit x86 Korvid plugins, the reference platform, on x86_64:
#   cmake --toolchain <this file> -S <plugin source> -B <build folder>
# Needs the compiler's 32-bit support (Debian: gcc-multilib, or g++-multilib
# for C++) and, for the test host, the 32-bit Korvid SDK.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
foreach(_kind C CXX EXE_LINKER SHARED_LINKER MODULE_LINKER)
  set(CMAKE_${_kind}_FLAGS_INIT "-m32")
endforeach()
# Where Debian keeps i386 libraries and their CMake and pkg-config files.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
endif()
