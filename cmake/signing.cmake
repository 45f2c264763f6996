# Authenticode signing of the Windows program, included from the top-level
# CMakeLists.txt once the target kestrane exists:
#
#   KESTRANE_SIGN_PKCS12=signer.p12 KESTRANE_SIGN_PASSWORD=... \
#       cmake --build --preset windows-x86 --target sign
#
# signs kestrane.exe in place (scripts/sign-exe.sh, osslsigncode); without a
# certificate the target changes nothing. A relative KESTRANE_SIGN_PKCS12 is
# taken from the directory the command is run in. The variables are read when
# the target runs, not when the build is configured, so no secret goes into
# the build tree. tests/release/signing.sh checks it with a throwaway certificate.
include_guard(GLOBAL)

if(WIN32)
    add_custom_target(sign
        COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign-exe.sh $<TARGET_FILE:kestrane>
        COMMENT "Authenticode signature of kestrane.exe"
        VERBATIM)
    add_dependencies(sign kestrane)
endif()
