# The Windows build with the mingw-w64 compilers (cmake/mingw-w64.cmake): every program and the
# libraries it loads in one folder, since Windows looks for DLLs beside the executable, also when
# the service manager starts it. MERO_WINDOWS_RUNTIME_DLLS names the DLLs copied there, for the
# installer.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_compile_options(-Wno-attributes)
# Wine's debugger reads DWARF 4, not the compiler's default 5.
add_compile_options(-gdwarf-4)
# A release build's programs without their symbols: what an installer ships.
add_link_options($<$<CONFIG:Release>:-s>)

get_target_property(mero_qt_core_dll Qt5::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(MERO_QT_BIN ${mero_qt_core_dll} DIRECTORY)
set(mero_runtime_paths ${MERO_QT_BIN}/Qt5Core.dll ${MERO_QT_BIN}/Qt5Network.dll)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${dll} not found beside the compiler")
    endif()
    list(APPEND mero_runtime_paths ${path})
endforeach()
find_file(MERO_WINPTHREAD_DLL libwinpthread-1.dll
          PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT MERO_WINPTHREAD_DLL)
    message(FATAL_ERROR "libwinpthread-1.dll not found")
endif()
list(APPEND mero_runtime_paths ${MERO_WINPTHREAD_DLL})

set(MERO_WINDOWS_RUNTIME_DLLS)
set(MERO_WINDOWS_RUNTIME_FILES)
foreach(path ${mero_runtime_paths})
    get_filename_component(name ${path} NAME)
    list(APPEND MERO_WINDOWS_RUNTIME_DLLS ${name})
    list(APPEND MERO_WINDOWS_RUNTIME_FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
endforeach()

add_custom_target(windows_runtime ALL
    BYPRODUCTS ${MERO_WINDOWS_RUNTIME_FILES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${mero_runtime_paths} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMENT "Copying the run-time DLLs beside the programs"
    VERBATIM)
