# vexor_systemd_unit(): a systemd unit that names its installed program, filled in and installed.

# vexor_systemd_unit(<unit> <program> <directory> <component>): fills in <unit>.in beside the
# calling CMakeLists.txt when installing, @VEXOR_PROGRAM@ being where <program> is installed (known
# only then: CPack installs into /usr whatever prefix the build was configured with), and installs
# it into <directory> under the prefix with <component>.
function(vexor_systemd_unit unit program directory component)
  install(CODE "
    set(VEXOR_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${unit}.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/${unit}\" @ONLY)"
          COMPONENT ${component})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${unit}
          DESTINATION ${directory}
          COMPONENT ${component})
endfunction()
