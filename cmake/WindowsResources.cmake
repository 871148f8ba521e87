# The Windows resources of MeroEsm's programs, compiled by windres through CMake's RC language:
# a version resource in each program, from the project's version unless another is given. The
# installer replaces an installed program by file version, so a program that changes must carry
# a higher one.
enable_language(RC)

# mero_version_resource(<target> <description> [VERSION <major.minor.patch>])
function(mero_version_resource target description)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "VERSION" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "mero_version_resource: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    set(rc_version ${PROJECT_VERSION})
    if(arg_VERSION)
        set(rc_version ${arg_VERSION})
    endif()
    if(NOT rc_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "mero_version_resource: ${target}'s version '${rc_version}' is not major.minor.patch")
    endif()
    # Windows keeps four numbers; the fourth is always 0 here.
    string(REPLACE "." "," rc_version_commas "${rc_version},0")
    set(rc_version "${rc_version}.0")
    get_target_property(rc_name ${target} OUTPUT_NAME)
    if(NOT rc_name)
        set(rc_name ${target})
    endif()
    set(rc_description "${description}")
    set(rc ${CMAKE_BINARY_DIR}/resources/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()

mero_version_resource(MeroEsm "MeroEsm service: the goods-verification terminal's bridge to the cash register's driver")
mero_version_resource(tspiot-cli "MeroEsm terminal-side client (tspiot-cli)")
mero_version_resource(merodriver-sim "MeroEsm stand-in cash register driver (merodriver-sim)")
if(TARGET MeroEsm_next)
    mero_version_resource(MeroEsm_next
        "MeroEsm service: the goods-verification terminal's bridge to the cash register's driver"
        VERSION ${MERO_NEXT_VERSION})
    add_dependencies(MeroEsm_next windows_runtime)
endif()

# The message table of the event log source "MeroEsm" (packaging/windows/eventmessages.mc), in
# MeroEsm.exe, which the source's EventMessageFile names. windmc writes the messages and a header
# whose id the Windows tests compare with the one the service reports; it runs when CMake does
# (again whenever the .mc changes), so both exist before any target that uses them is generated.
find_program(MERO_WINDMC NAMES x86_64-w64-mingw32-windmc windmc)
if(NOT MERO_WINDMC)
    message(FATAL_ERROR "windmc not found: it comes with binutils-mingw-w64-x86-64")
endif()
set(MERO_EVENT_MESSAGES_DIR ${CMAKE_BINARY_DIR}/resources/eventmessages)
set(mc ${PROJECT_SOURCE_DIR}/packaging/windows/eventmessages.mc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${mc})
file(MAKE_DIRECTORY ${MERO_EVENT_MESSAGES_DIR})
execute_process(
    COMMAND ${MERO_WINDMC} -h ${MERO_EVENT_MESSAGES_DIR} -r ${MERO_EVENT_MESSAGES_DIR} ${mc}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT EXISTS ${MERO_EVENT_MESSAGES_DIR}/MSG00409.bin)
    message(FATAL_ERROR "windmc failed on ${mc}: ${errors}")
endif()
# windmc's own script names the messages without a folder, which windres looks for in the
# folder it runs in; this one names them in full.
file(WRITE ${MERO_EVENT_MESSAGES_DIR}/messagetable.rc
     "LANGUAGE 0x9, 0x1\n1 MESSAGETABLE \"${MERO_EVENT_MESSAGES_DIR}/MSG00409.bin\"\n")
target_sources(MeroEsm PRIVATE ${MERO_EVENT_MESSAGES_DIR}/messagetable.rc)
if(TARGET MeroEsm_next)
    target_sources(MeroEsm_next PRIVATE ${MERO_EVENT_MESSAGES_DIR}/messagetable.rc)
endif()
if(TARGET windows_tests)
    target_include_directories(windows_tests PRIVATE ${MERO_EVENT_MESSAGES_DIR})
endif()
