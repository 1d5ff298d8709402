# The Windows build: a program with windows (no console of its own), its
# version resource and icon, and every program of the build in bin/ with the
# DLLs it loads beside it, so that each runs there as it is (under Wine too).

enable_language(RC)
set_target_properties(morvane PROPERTIES WIN32_EXECUTABLE ON)

# The version resource, from the project's version: what the file's
# properties show and what the About box reads.
foreach(part MAJOR MINOR PATCH)
    if(NOT PROJECT_VERSION_${part})
        set(PROJECT_VERSION_${part} 0)
    endif()
endforeach()
set(MORVANE_ICON_FILE ${CMAKE_CURRENT_SOURCE_DIR}/app/resources/morvane.ico)
set(MORVANE_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/app/resources/morvane.exe.manifest)
configure_file(app/resources/morvane.rc.in ${CMAKE_CURRENT_BINARY_DIR}/morvane.rc @ONLY)
target_sources(morvane PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/morvane.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/morvane.rc APPEND PROPERTY
             OBJECT_DEPENDS ${MORVANE_ICON_FILE} ${MORVANE_MANIFEST_FILE})

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin)
set_target_properties(morvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# What a program of this build loads: Qt's libraries, the platform plugins
# (windows; offscreen for the tests), the Windows style, and the compiler's
# runtime. Laid out as Qt's deployment tool would: plugins in folders of
# their kind beside the program. The program itself needs all but Qt's Test
# library and the offscreen plugin (MORVANE_PROGRAM_FILES, what the
# installer carries).
set(program_qt_libs Core Gui Widgets Network)
set(runtime_files)
foreach(lib ${program_qt_libs} Test)
    list(APPEND runtime_files $<TARGET_FILE:Qt6::${lib}>)
endforeach()
set(qt_plugins ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
set(mingw_runtime)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    if(EXISTS ${QT6_INSTALL_PREFIX}/mingw-runtime/${dll})
        list(APPEND mingw_runtime ${QT6_INSTALL_PREFIX}/mingw-runtime/${dll})
    else()
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${found}")
            find_file(found ${dll} PATHS /usr/x86_64-w64-mingw32/lib NO_CACHE REQUIRED)
        endif()
        list(APPEND mingw_runtime ${found})
    endif()
endforeach()
set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
# The program's files, as paths relative to bin/.
set(MORVANE_PROGRAM_FILES $<TARGET_FILE_NAME:morvane>)
foreach(lib ${program_qt_libs})
    list(APPEND MORVANE_PROGRAM_FILES $<TARGET_FILE_NAME:Qt6::${lib}>)
endforeach()
foreach(dll ${mingw_runtime})
    get_filename_component(name ${dll} NAME)
    list(APPEND MORVANE_PROGRAM_FILES ${name})
endforeach()
list(APPEND MORVANE_PROGRAM_FILES platforms/qwindows.dll styles/qwindowsvistastyle.dll)
add_custom_target(morvane_runtime
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}/platforms ${bin}/styles
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${runtime_files} ${mingw_runtime} ${bin}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${qt_plugins}/platforms/qwindows.dll ${qt_plugins}/platforms/qoffscreen.dll ${bin}/platforms
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qt_plugins}/styles/qwindowsvistastyle.dll ${bin}/styles
    COMMENT "Laying out the DLLs the programs load in ${bin}"
    VERBATIM)
add_dependencies(morvane morvane_runtime)

include(cmake/WindowsInstaller.cmake)
