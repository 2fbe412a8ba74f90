# What an installation puts in place, by the package it belongs to (the
# install components, one Debian package each):
#   server   pelmar: the program without Qt, its unit, account, data
#            directory and manual pages
#   desktop  pelmar-desktop: the window program, its desktop entry and icons
set(PELMAR_COMPONENTS server)
if(PELMAR_UI)
  list(APPEND PELMAR_COMPONENTS desktop)
endif()

# pelmar_install_manual(PAGE [COMPONENT c]): a manual page of the build tree
# (configured or generated; its section is the extension of its name),
# installed compressed, as man finds it and as Debian wants it. COMPONENT is
# server unless given.
function(pelmar_install_manual page)
  cmake_parse_arguments(A "" "COMPONENT" "" ${ARGN})
  if(NOT A_COMPONENT)
    set(A_COMPONENT server)
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[^.]+$" section ${name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  # -n: neither name nor time in the header, so that the same page gives the same file.
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9nc ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  add_custom_target(manual-${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${A_COMPONENT})
endfunction()
