# Run by CPack on the staged files before it packs them (CPACK_PRE_BUILD_SCRIPTS,
# set in cmake/packaging.cmake): every file and directory gets the time
# SOURCE_DATE_EPOCH and the permissions a umask of 022 gives, whatever the
# builder's umask, so that a package holds the same bytes wherever it is made.
# The Debian and RPM builders read SOURCE_DATE_EPOCH themselves for the times
# of what they add. A zip records local times, so CPack packs in UTC, not in
# the builder's time zone.
set(epoch ${CPACK_KESTRANE_SOURCE_DATE_EPOCH})
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(ENV{TZ} UTC)
foreach(command
        "chmod;-R;u+rwX,go+rX,go-w;${CPACK_TEMPORARY_DIRECTORY}"
        "find;${CPACK_TEMPORARY_DIRECTORY};-exec;touch;-h;-d;@${epoch};{};+")
    execute_process(COMMAND ${command} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${command}: ${status}")
    endif()
endforeach()
