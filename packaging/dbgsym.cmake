# Run by CPack after the packages are made: gives each -dbgsym package what a
# Debian one has, which CPack leaves out. Its md5sums name the files by their
# paths in the package (not in the build tree), the debug files are not
# executable, and its documents are those of the package it belongs to (a
# link to that package's folder).
foreach(file ${CPACK_PACKAGE_FILES})
  if(NOT file MATCHES "/([^/_]+)-dbgsym_[^/]+\\.ddeb$")
    continue()
  endif()
  set(owner ${CMAKE_MATCH_1})
  set(tree ${file}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${file} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(TRANSFORM debug_files PREPEND ${tree}/ OUTPUT_VARIABLE debug_paths)
  file(CHMOD ${debug_paths} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${owner} ${tree}/usr/share/doc/${owner}-dbgsym SYMBOLIC)
  set(sums "")
  foreach(debug ${debug_files})
    file(MD5 ${tree}/${debug} sum)
    string(APPEND sums "${sum}  ${debug}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${file}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
