# vexor_man_page(): a man page filled in from the build settings, compressed and installed.

# vexor_man_page(<program> <section> <component>): fills in <program>.<section>.in beside the
# calling CMakeLists.txt (@PROJECT_VERSION@ and any other @VARIABLE@ of the calling directory),
# compresses it as Debian's policy wants installed pages, and installs it with <component>. The
# page stays uncompressed in the build tree as well, for `man -l`.
function(vexor_man_page program section component)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${program}.${section})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${program}.${section}.in ${page} @ONLY)
  # -n leaves the time and name out of the gzip header, so the same page compresses the same.
  add_custom_command(
      OUTPUT ${page}.gz
      COMMAND gzip -9 -n -k -f ${page}
      DEPENDS ${page}
      COMMENT "Compressing the man page ${program}(${section})"
      VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endfunction()
