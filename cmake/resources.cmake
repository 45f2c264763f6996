# The Windows program's resources, included from the top-level CMakeLists.txt
# once the target kestrane exists: res/kestrane.rc with its manifest and the
# version numbers of project(VERSION), both configured into the build tree,
# where the resource compiler finds them through the include path.
include_guard(GLOBAL)

set(resource_dir ${CMAKE_CURRENT_BINARY_DIR}/res)
configure_file(${PROJECT_SOURCE_DIR}/res/kestrane.manifest.in ${resource_dir}/kestrane.manifest @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/res/version.h.in ${resource_dir}/kestrane-version.h @ONLY)
target_sources(kestrane PRIVATE ${PROJECT_SOURCE_DIR}/res/kestrane.rc)
set_source_files_properties(${PROJECT_SOURCE_DIR}/res/kestrane.rc PROPERTIES
    OBJECT_DEPENDS "${resource_dir}/kestrane.manifest;${resource_dir}/kestrane-version.h")
target_include_directories(kestrane PRIVATE $<$<COMPILE_LANGUAGE:RC>:${resource_dir}>)
