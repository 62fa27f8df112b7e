# mv_calls_only_through_tables(TARGET SOURCE file PREFIXES p ...): the build of TARGET fails when
# the object of `file` (a path relative to the target's folder) calls a function whose name
# starts with one of the prefixes directly instead of through its table (base/loadable.hpp).
# The link alone cannot always tell: a library opened on first use may still be linked by
# another module (GLib is, by the tray), and a header's macro may hide a call.
function(mv_calls_only_through_tables target)
  cmake_parse_arguments(G "" "SOURCE" "PREFIXES" ${ARGN})
  list(JOIN G_PREFIXES "," prefixes)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DNM=${CMAKE_NM}" "-DSOURCE=${G_SOURCE}" "-DPREFIXES=${prefixes}"
            "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${target}>,,>" -P ${PROJECT_SOURCE_DIR}/cmake/loadable_guard_check.cmake
    VERBATIM)
endfunction()
