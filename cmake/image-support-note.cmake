# The Linux build's last line says whether the program reads images and,
# where it does not, which Debian packages give it that: the configure
# step says so too, but its log has scrolled away by the end of the build.
# Included at the end of the top CMakeLists.txt, once every target exists.

# The Debian package of each header that the image reader is built against
# (image_headers in CMakeLists.txt).
set(image_header_packages
    ntfs-3g/volume.h ntfs-3g-dev libbfio.h libbfio-dev libvhdi.h libvhdi-dev libvmdk.h libvmdk-dev
    libqcow.h libqcow-dev libewf.h libewf-dev wimlib.h libwim-dev seccomp.h libseccomp-dev)

function(image_support_note out)
    if(KESTRANE_URL_SUPPORT)
        set(${out} "Image support: ON (windir may name a disk image, a volume or a WIM, or an https:// URL of an image)"
            PARENT_SCOPE)
        return()
    endif()
    if(KESTRANE_IMAGE_SUPPORT)
        set(${out} "Image support: ON (windir may name a disk image, a volume or a WIM; to read one named by an\
 https:// URL too, install libcurl4-openssl-dev (a Debian package) and configure again)" PARENT_SCOPE)
        return()
    endif()
    if(NOT KESTRANE_IMAGES)
        set(${out} "Image support: OFF (configured with -DKESTRANE_IMAGES=OFF)" PARENT_SCOPE)
        return()
    endif()
    set(missing "")
    foreach(header IN LISTS image_headers)
        string(MAKE_C_IDENTIFIER "KESTRANE_HEADER_${header}" variable)
        if(NOT ${variable})
            list(FIND image_header_packages ${header} at)
            if(at EQUAL -1)
                list(APPEND missing "the package of ${header}")
            else()
                math(EXPR at "${at} + 1")
                list(GET image_header_packages ${at} package)
                list(APPEND missing ${package})
            endif()
        endif()
    endforeach()
    if(NOT KESTRANE_SECCOMP_LIBRARY)
        list(APPEND missing libseccomp-dev)
    endif()
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing " " missing)
    set(${out} "Image support: OFF; to read images, install ${missing} (Debian packages) and configure again"
        PARENT_SCOPE)
endfunction()

# Every target that a plain build makes, in `directory` and below it.
function(all_targets directory out)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    set(found "")
    foreach(target IN LISTS targets)
        get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
        if(NOT excluded)
            list(APPEND found ${target})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        all_targets(${subdirectory} below)
        list(APPEND found ${below})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

image_support_note(note)
all_targets(${PROJECT_SOURCE_DIR} targets)
add_custom_target(image_support_note ALL COMMAND ${CMAKE_COMMAND} -E echo "${note}" VERBATIM)
if(targets)
    add_dependencies(image_support_note ${targets})
endif()
