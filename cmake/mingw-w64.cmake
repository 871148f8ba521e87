# Cross-compiling for 64-bit Windows with Debian's mingw-w64 posix-thread compilers.
#
# MERO_WINDOWS_CACHE, the folder scripts/windows-toolchain prints, adds what it built for Windows
# (Qt, gRPC and its dependencies, GoogleTest) to the places searched for libraries and packages.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(MERO_WINDOWS_CACHE)
    list(APPEND CMAKE_FIND_ROOT_PATH ${MERO_WINDOWS_CACHE}/qt ${MERO_WINDOWS_CACHE}/grpc
                                     ${MERO_WINDOWS_CACHE}/googletest)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MERO_WINDOWS_CACHE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
