# The release's date and notes, for the package's changelog, the AppStream
# release entry and the manual page; nothing written by hand.
#
# The date is that of the sources: SOURCE_DATE_EPOCH when the builder sets it
# (reproducible builds), else the time of the last commit, else today.
# Sets MORVANE_RELEASE_DATE (2026-12-17), MORVANE_RELEASE_TIME (the
# changelog's RFC 2822 form), MORVANE_RELEASE_NOTES_CHANGELOG (one "  * "
# line per item) and MORVANE_RELEASE_NOTES_XML (one <li> per item).

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE git_result ERROR_QUIET)
        if(git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
            # string(TIMESTAMP) reads it from the environment.
            set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
        endif()
    endif()
endif()
string(TIMESTAMP MORVANE_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP MORVANE_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/release-notes.txt note_lines ENCODING UTF-8)
set(MORVANE_RELEASE_NOTES_CHANGELOG "")
set(MORVANE_RELEASE_NOTES_XML "")
foreach(line IN LISTS note_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
        continue()
    endif()
    string(LENGTH "${line}" length)
    if(length GREATER 76)
        message(FATAL_ERROR "packaging/release-notes.txt: longer than 76 characters: ${line}")
    endif()
    string(APPEND MORVANE_RELEASE_NOTES_CHANGELOG "  * ${line}\n")
    string(REPLACE "&" "&amp;" xml "${line}")
    string(REPLACE "<" "&lt;" xml "${xml}")
    string(REPLACE ">" "&gt;" xml "${xml}")
    string(APPEND MORVANE_RELEASE_NOTES_XML "          <li>${xml}</li>\n")
endforeach()
if(MORVANE_RELEASE_NOTES_CHANGELOG STREQUAL "")
    message(FATAL_ERROR "packaging/release-notes.txt names nothing for version ${PROJECT_VERSION}")
endif()
string(STRIP "${MORVANE_RELEASE_NOTES_CHANGELOG}" MORVANE_RELEASE_NOTES_CHANGELOG)
string(PREPEND MORVANE_RELEASE_NOTES_CHANGELOG "  ")
string(STRIP "${MORVANE_RELEASE_NOTES_XML}" MORVANE_RELEASE_NOTES_XML)
