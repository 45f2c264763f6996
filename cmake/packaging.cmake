# Release packages, included from the top-level CMakeLists.txt once the
# target kestrane exists; `cpack --preset windows-x86` and `cpack --preset
# linux` make them in packages/ of the build directory:
# - Windows: kestrane-<major>.<minor>-win32.zip, which unpacks into one folder
#   of that name holding kestrane.exe, README.txt and LICENSE.txt, the text
#   files with CR LF line ends so that Notepad shows them as text;
# - Linux: a Debian package and an RPM of the Linux program with its manual
#   page; the .deb also holds the machine-readable copyright file and the
#   changelog that Debian's policy asks for.
# The packages are the same bytes wherever and whenever they are built from
# the same sources (cmake/cpack-staging.cmake), and SHA256SUMS beside them
# lists their checksums (cmake/cpack-checksums.cmake).
include_guard(GLOBAL)

set(KESTRANE_PACKAGE_CONTACT "The Kestrane authors <kestrane@example.org>" CACHE STRING
    "Maintainer of the .deb and packager of the RPM: whoever publishes packages sets their own")

# Directories the installation makes get these permissions whatever the
# builder's umask; files get CMake's fixed defaults anyway.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(package_texts ${CMAKE_CURRENT_BINARY_DIR}/package-texts)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)

# Writes `content` to `path` unless the file holds it already.
function(kestrane_write_text path content)
    if(EXISTS "${path}")
        file(READ "${path}" old)
        if(old STREQUAL content)
            return()
        endif()
    endif()
    file(WRITE "${path}" "${content}")
endfunction()

if(WIN32)
    file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
    foreach(text readme:README.txt licence:LICENSE.txt)
        string(REPLACE ":" ";" names ${text})
        list(GET names 0 variable)
        list(GET names 1 name)
        string(REPLACE "\r\n" "\n" content "${${variable}}")
        string(REPLACE "\n" "\r\n" content "${content}")
        kestrane_write_text(${package_texts}/${name} "${content}")
    endforeach()
    install(TARGETS kestrane RUNTIME DESTINATION .)
    install(FILES ${package_texts}/README.txt ${package_texts}/LICENSE.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME kestrane-${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}-win32)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    include(GNUInstallDirs)
    set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrane)
    install(TARGETS kestrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc_dir})

    # The licence in Debian's machine-readable copyright format.
    if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
        message(FATAL_ERROR "LICENSE: no copyright line followed by the MIT permission text")
    endif()
    set(holders ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" terms)
    string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
    string(REPLACE "\n" "\n " terms "${terms}")
    string(CONCAT copyright
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: Kestrane\n\nFiles: *\nCopyright: ${holders}\nLicense: Expat\n ${terms}\n")
    kestrane_write_text(${package_texts}/copyright "${copyright}")
    install(FILES ${package_texts}/copyright DESTINATION ${doc_dir})

    # The manual page and the changelog, compressed without name or time.
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.debian.in ${package_texts}/changelog @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.rpm.in ${package_texts}/changelog.rpm @ONLY)
    set(man_page ${package_texts}/kestrane.1.gz)
    set(changelog ${package_texts}/changelog.gz)
    add_custom_command(OUTPUT ${man_page}
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/kestrane.1 > ${man_page}
        DEPENDS ${PROJECT_SOURCE_DIR}/man/kestrane.1)
    add_custom_command(OUTPUT ${changelog}
        COMMAND gzip -9n -c ${package_texts}/changelog > ${changelog}
        DEPENDS ${package_texts}/changelog)
    add_custom_target(package_texts ALL DEPENDS ${man_page} ${changelog})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # The Debian changelog only in the .deb; the RPM has its own (%changelog).
    install(FILES ${changelog} DESTINATION ${doc_dir} COMPONENT debian)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-generator.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/CPackGenerator.cmake @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackGenerator.cmake)

    set(CPACK_GENERATOR DEB RPM)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
    set(CPACK_RPM_CHANGELOG_FILE ${package_texts}/changelog.rpm)
    set(CPACK_RPM_PACKAGE_AUTOREQ ON)
    # The man page directories belong to the system, not to this package.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
    # The Packager tag, and rpmbuild's own reproducibility: the build time and
    # the files' times from SOURCE_DATE_EPOCH, a fixed build host.
    string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
        "%define packager ${KESTRANE_PACKAGE_CONTACT}"
        "%define _buildhost reproducible"
        "%define use_source_date_epoch_as_buildtime 1"
        "%define clamp_mtime_to_source_date_epoch 1")
endif()

set(CPACK_PACKAGE_NAME kestrane)
set(CPACK_PACKAGE_VENDOR "The Kestrane authors")
set(CPACK_PACKAGE_CONTACT "${KESTRANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description.txt)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packages)
set(CPACK_KESTRANE_SOURCE_DATE_EPOCH ${KESTRANE_SOURCE_DATE_EPOCH})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-deb.cmake ${CMAKE_CURRENT_LIST_DIR}/cpack-checksums.cmake)
include(CPack)
