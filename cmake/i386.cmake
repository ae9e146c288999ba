# The 32-bit x86 reference build: the layout whose plugin records have the
# offsets of the published interface. Needs scripts/install-deps --i386.
# The flags are those of the toolchain file installed for 32-bit plugins.
include(${CMAKE_CURRENT_LIST_DIR}/../packaging/i386-toolchain.cmake)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(KORVID_WX_CONFIG /usr/lib/i386-linux-gnu/wx/config/gtk3-unicode-3.2 CACHE FILEPATH "wx-config of the i386 wxBase")
