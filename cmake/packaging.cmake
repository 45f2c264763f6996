# Release packages, included from the top-level CMakeLists.txt once the
# target kestrane exists; `cpack --preset windows-x86` and `cpack --preset
# linux` make them in packages/ of the build directory:
# - Windows: kestrane-<major>.<minor>-win32.zip, which holds at its root
#   kestrane.exe, README.txt (packaging/README-windows.txt) and LICENSE.txt,
#   the text files with CR LF line ends so that Notepad shows them as text;
# - Linux: a Debian package and an RPM of the Linux program with its manual
#   page, the user's README (packaging/README-linux.txt) and the example
#   parser; the .deb also holds the machine-readable copyright file and the
#   changelog that Debian's policy asks for.
# The packages are the same bytes wherever and whenever they are built from
# the same sources (cmake/cpack-staging.cmake), and SHA256SUMS beside them
# lists their checksums (cmake/cpack-checksums.cmake).
#
# The distributions' own builds (debian/, and the RPM recipe in packaging/)
# install the same files through `cmake --install`, and their tools add the
# copyright file and the changelog: those two are installed for the CPack
# .deb only. The texts the packages share come from those sources:
# debian/copyright and debian/changelog, the description and the changelog
# of the RPM recipe.
include_guard(GLOBAL)

set(KESTRANE_PACKAGE_CONTACT "The Kestrane authors <kestrane@example.org>" CACHE STRING
    "Maintainer of the .deb and packager of the RPM: whoever publishes packages sets their own")

# Directories the installation makes get these permissions whatever the
# builder's umask; files get CMake's fixed defaults anyway.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(package_texts ${CMAKE_CURRENT_BINARY_DIR}/package-texts)
set(rpm_recipe_file ${PROJECT_SOURCE_DIR}/packaging/kestrane.spec)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${PROJECT_SOURCE_DIR}/LICENSE
    ${rpm_recipe_file} ${PROJECT_SOURCE_DIR}/debian/changelog ${PROJECT_SOURCE_DIR}/debian/control
    ${PROJECT_SOURCE_DIR}/debian/copyright)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
file(READ ${rpm_recipe_file} rpm_recipe)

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

# The source packages name the version that project() does, with a
# revision of their own: the distributions' builds are 1 and up, and the
# release packages here are told apart from them by having none (the .deb,
# kestrane_1.0.0_amd64.deb) or 0.upstream (the RPM,
# kestrane-1.0.0-0.upstream.x86_64.rpm), which sort below them: a
# distribution's build of the same version replaces them.
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog debian_changelog_head LIMIT_COUNT 1)
if(NOT debian_changelog_head MATCHES "^kestrane \\(${version_pattern}-[1-9][0-9]*\\) ")
    message(FATAL_ERROR "debian/changelog: its first entry is not version ${PROJECT_VERSION}-<revision from 1>")
endif()
if(NOT rpm_recipe MATCHES "\nVersion: +${version_pattern}\n")
    message(FATAL_ERROR "the RPM recipe (packaging/kestrane.spec): its Version is not ${PROJECT_VERSION}")
endif()

# The package description: %description of the RPM recipe, which
# debian/control holds too, in its own format.
if(NOT rpm_recipe MATCHES "\n%description\n(.*)\n\n%prep\n")
    message(FATAL_ERROR "the RPM recipe (packaging/kestrane.spec): no %description followed by %prep")
endif()
set(description "${CMAKE_MATCH_1}\n")
file(READ ${PROJECT_SOURCE_DIR}/debian/control control)
string(REPLACE "\n\n" "\n.\n" debian_description "${description}")
string(REGEX REPLACE "\n(.)" "\n \\1" debian_description "${debian_description}")
if(NOT control MATCHES "\nDescription: [^\n]+\n ([^\n]+\n( [^\n]+\n)*)")
    message(FATAL_ERROR "debian/control: no Description")
endif()
if(NOT " ${CMAKE_MATCH_1}" STREQUAL " ${debian_description}")
    message(FATAL_ERROR "debian/control: its description is not the one of the RPM recipe")
endif()
kestrane_write_text(${package_texts}/description.txt "${description}")

if(WIN32)
    file(READ ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt readme)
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
    # The files at the zip's root: Explorer's "Extract All" puts them in a
    # folder named after the zip, as `unzip -d` does, and nests no second
    # one.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    # CPack's RPM generator refuses a path with a space, after the .deb has
    # been made; a build directory that cannot give both packages is refused
    # now.
    if(PROJECT_BINARY_DIR MATCHES " ")
        message(FATAL_ERROR "The build directory \"${PROJECT_BINARY_DIR}\" has a space in its path. "
            "The packages cannot be made there: rpmbuild, which makes the RPM, cannot handle such a path. "
            "Build in a directory whose path has no space.")
    endif()
    include(GNUInstallDirs)
    set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrane)
    install(TARGETS kestrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-linux.txt DESTINATION ${doc_dir} RENAME README)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/parse-report.py DESTINATION ${doc_dir}/examples)

    # debian/copyright is the licence in Debian's machine-readable format.
    if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
        message(FATAL_ERROR "LICENSE: no copyright line followed by the MIT permission text")
    endif()
    set(holders ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" terms)
    string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
    string(REPLACE "\n" "\n " terms "${terms}")
    file(READ ${PROJECT_SOURCE_DIR}/debian/copyright copyright)
    string(FIND "${copyright}" "\nFiles: *\nCopyright: ${holders}\nLicense: Expat\n" holders_at)
    string(FIND "${copyright}" "\nLicense: Expat\n ${terms}\n" terms_at)
    if(holders_at EQUAL -1 OR terms_at EQUAL -1)
        message(FATAL_ERROR "debian/copyright: not the copyright line and the terms of LICENSE")
    endif()

    # The manual page and the Debian changelog, compressed without name or
    # time; the RPM's changelog is %changelog of the RPM recipe.
    set(man_page ${package_texts}/kestrane.1.gz)
    set(changelog ${package_texts}/changelog.gz)
    add_custom_command(OUTPUT ${man_page}
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/kestrane.1 > ${man_page}
        DEPENDS ${PROJECT_SOURCE_DIR}/man/kestrane.1)
    add_custom_command(OUTPUT ${changelog}
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/debian/changelog > ${changelog}
        DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog)
    add_custom_target(package_texts ALL DEPENDS ${man_page} ${changelog})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # Only the CPack .deb installs these (component "debian", left out of a
    # plain `cmake --install`); debhelper installs its own, and lintian's
    # overrides from debian/.
    install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${changelog} DESTINATION ${doc_dir}
        COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/debian/kestrane.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kestrane
        COMPONENT debian EXCLUDE_FROM_ALL)
    string(FIND "${rpm_recipe}" "\n%changelog\n" changelog_at)
    if(changelog_at EQUAL -1)
        message(FATAL_ERROR "the RPM recipe (packaging/kestrane.spec): no %changelog")
    endif()
    math(EXPR changelog_at "${changelog_at} + 12")
    string(SUBSTRING "${rpm_recipe}" ${changelog_at} -1 rpm_changelog)
    # Its latest entry names the release package's own version-release.
    set(rpm_release 0.upstream)
    if(NOT rpm_changelog MATCHES "^\\*[^\n]* - ${version_pattern}-[0-9]+\n")
        message(FATAL_ERROR "the RPM recipe (packaging/kestrane.spec): the first %changelog entry is not ${PROJECT_VERSION}-<release>")
    endif()
    string(REGEX REPLACE "^(\\*[^\n]* - ${version_pattern})-[0-9]+\n" "\\1-${rpm_release}\n" rpm_changelog "${rpm_changelog}")
    kestrane_write_text(${package_texts}/changelog.rpm "${rpm_changelog}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-generator.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/CPackGenerator.cmake @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackGenerator.cmake)

    set(CPACK_GENERATOR DEB RPM)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The image libraries are loaded with dlopen, so no link names them:
    # each package recommends them by package name, the .deb as
    # debian/control does, the RPM as the RPM recipe does. CPack's RPM
    # generator has no Recommends of its own: the lines go into the header
    # of the build recipe it writes for rpmbuild, with the defines below.
    if(NOT control MATCHES "\nRecommends: ([^\n]+(\n [^\n]+)*)\n")
        message(FATAL_ERROR "debian/control: no Recommends")
    endif()
    string(REGEX REPLACE "\n +" " " CPACK_DEBIAN_PACKAGE_RECOMMENDS "${CMAKE_MATCH_1}")
    string(REGEX MATCHALL "\nRecommends:[^\n]+" rpm_recommends "${rpm_recipe}")
    if(NOT rpm_recommends)
        message(FATAL_ERROR "the RPM recipe (packaging/kestrane.spec): no Recommends")
    endif()
    string(REPLACE ";" "" rpm_recommends "${rpm_recommends}")
    string(STRIP "${rpm_recommends}" rpm_recommends)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_RELEASE ${rpm_release})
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
        "%define clamp_mtime_to_source_date_epoch 1"
        "${rpm_recommends}")
endif()

set(CPACK_PACKAGE_NAME kestrane)
set(CPACK_PACKAGE_VENDOR "The Kestrane authors")
set(CPACK_PACKAGE_CONTACT "${KESTRANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${package_texts}/description.txt)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packages)
set(CPACK_KESTRANE_SOURCE_DATE_EPOCH ${KESTRANE_SOURCE_DATE_EPOCH})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-deb.cmake ${CMAKE_CURRENT_LIST_DIR}/cpack-checksums.cmake)
include(CPack)
