# korvid_add_plugin(<name> [SOURCES] <source>...)
#
# A Korvid plugin: a MODULE library named <name>.so (no "lib" prefix: the
# core loads "*.so" files by name), with hidden visibility so that only the
# entry points marked KORVID_EXPORT are exported, built against the plugin
# header (Korvid::plugin: both #include "plugin_interface.h" and
# #include <korvid/plugin_interface.h> work). Install it with
#   install(TARGETS <name> LIBRARY DESTINATION ${KORVID_PLUGIN_DIR})
function(korvid_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 _korvid "" "" "SOURCES")
  set(_sources ${_korvid_SOURCES} ${_korvid_UNPARSED_ARGUMENTS})
  if(NOT _sources)
    message(FATAL_ERROR "korvid_add_plugin(${name}): no sources")
  endif()
  add_library(${name} MODULE ${_sources})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE Korvid::plugin)
endfunction()
