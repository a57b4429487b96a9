# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). CPack's -dbgsym package
# needs three repairs before dpkg, debsums and lintian accept it:
# - its md5sums name the files by CPack's absolute staging path instead of relative to the root;
# - the debug files keep the program's execute bits;
# - it has no copyright or changelog. As Debian's own -dbgsym packages do, its documentation
#   folder becomes a link to that of the package it belongs to (and depends on, version for
#   version).
# The package is then built again from the repaired tree with dpkg-deb.
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package_file MATCHES "\\.ddeb$")
        continue()
    endif()
    set(root ${package_file}.tree)
    file(REMOVE_RECURSE ${root})
    execute_process(COMMAND dpkg-deb --raw-extract ${package_file} ${root}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not unpack ${package_file}")
    endif()

    file(READ ${root}/DEBIAN/md5sums sums)
    string(REGEX REPLACE "  [^\n]*/(usr/lib/debug/)" "  \\1" sums "${sums}")
    file(WRITE ${root}/DEBIAN/md5sums "${sums}")

    file(GLOB_RECURSE debug_files LIST_DIRECTORIES false ${root}/usr/lib/debug/*)
    if(NOT debug_files)
        message(FATAL_ERROR "${package_file} holds no debug files")
    endif()
    file(CHMOD ${debug_files} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

    file(MAKE_DIRECTORY ${root}/usr/share/doc)
    file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${root}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym
         SYMBOLIC)

    file(REMOVE ${package_file})
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${root} ${package_file}
                    OUTPUT_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not build ${package_file} again")
    endif()
    file(REMOVE_RECURSE ${root})
endforeach()
