# Run by CPack after it has made a package (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/packaging.cmake, before cmake/cpack-checksums.cmake). CPack writes the
# three members of a .deb (debian-binary, control.tar.*, data.tar.*) as files
# before it puts them in the ar archive, so their modes in the archive follow
# the builder's umask. They are set to 100644 here, as dpkg-deb writes them:
# each member's 60-byte header holds its mode as 8 ASCII bytes at offset 40.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    file(READ ${package} magic LIMIT 8)
    if(NOT magic STREQUAL "!<arch>\n")
        message(FATAL_ERROR "${package}: not an ar archive")
    endif()
    file(SIZE ${package} size)
    set(offset 8)
    while(offset LESS size)
        file(READ ${package} header OFFSET ${offset} LIMIT 60)
        string(SUBSTRING "${header}" 48 10 member_size)
        string(STRIP "${member_size}" member_size)
        string(SUBSTRING "${header}" 58 2 end)
        if(NOT member_size MATCHES "^[0-9]+$" OR NOT end STREQUAL "`\n")
            message(FATAL_ERROR "${package}: no ar member header at offset ${offset}")
        endif()
        math(EXPR mode_offset "${offset} + 40")
        execute_process(
            COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none"
                sh ${package} ${mode_offset}
            RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "${package}: cannot set the mode of the member at offset ${offset}")
        endif()
        math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
endforeach()
