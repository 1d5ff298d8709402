# Run by cpack once the package's files are staged (and stripped): removes
# the compilers' .comment section from the program, as Debian's dh_strip
# does.
find_program(OBJCOPY NAMES objcopy)
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
    if(OBJCOPY)
        execute_process(COMMAND ${OBJCOPY} --remove-section=.comment "${program}" RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "objcopy could not change ${program}")
        endif()
    endif()
endforeach()
