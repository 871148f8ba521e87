# gRPC and protobuf.
#
# On Windows (vcpkg, or the cross-built libraries of scripts/windows-toolchain) gRPC comes with
# CMake package files; Debian ships only pkg-config files, so there we build imported targets
# from pkg-config and find the code generators by name.

set(MERO_GRPC_FROM_CONFIG OFF)
if(WIN32)
    # Debian's mingw zlib comes with an import library too; the static one needs no DLL.
    set(ZLIB_USE_STATIC_LIBS ON)
    find_package(gRPC CONFIG QUIET)
    find_package(Protobuf CONFIG QUIET)
    if(gRPC_FOUND AND Protobuf_FOUND)
        set(MERO_GRPC_FROM_CONFIG ON)
        set(MERO_PROTOBUF_TARGET protobuf::libprotobuf)
        # vcpkg's gRPC has TLS; the one scripts/windows-toolchain cross-builds has none (the
        # service listens on loopback with insecure credentials).
        if(TARGET gRPC::grpc++)
            set(MERO_GRPCPP_TARGET gRPC::grpc++)
            set(MERO_GRPC_REFLECTION_TARGET gRPC::grpc++_reflection)
        else()
            set(MERO_GRPCPP_TARGET gRPC::grpc++_unsecure)
            set(MERO_GRPC_REFLECTION_TARGET gRPC::grpc++_reflection_unsecure)
        endif()
        # Cross-built libraries come without their code generators: the build machine's, of the
        # same versions, generate the code.
        if(TARGET protobuf::protoc)
            set(MERO_PROTOC $<TARGET_FILE:protobuf::protoc>)
        else()
            find_program(MERO_PROTOC protoc REQUIRED)
            # The well-known types from the cross-built protobuf, of the host compiler's version.
            get_target_property(protobuf_includes protobuf::libprotobuf INTERFACE_INCLUDE_DIRECTORIES)
            list(GET protobuf_includes 0 MERO_PROTOBUF_INCLUDEDIR)
        endif()
        if(TARGET gRPC::grpc_cpp_plugin)
            set(MERO_GRPC_PLUGIN $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
        else()
            find_program(MERO_GRPC_PLUGIN grpc_cpp_plugin REQUIRED)
        endif()
    endif()
endif()

if(NOT MERO_GRPC_FROM_CONFIG)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(MERO_GRPCPP REQUIRED IMPORTED_TARGET grpc++)
    pkg_check_modules(MERO_PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
    set(MERO_GRPCPP_TARGET PkgConfig::MERO_GRPCPP)
    set(MERO_PROTOBUF_TARGET PkgConfig::MERO_PROTOBUF)
    find_program(MERO_PROTOC protoc REQUIRED)
    find_program(MERO_GRPC_PLUGIN grpc_cpp_plugin REQUIRED)
    pkg_get_variable(MERO_PROTOBUF_INCLUDEDIR protobuf includedir)
    # Server reflection has no pkg-config file; it sits beside grpc++.
    pkg_get_variable(MERO_GRPCPP_LIBDIR grpc++ libdir)
    find_library(MERO_GRPC_REFLECTION_LIB grpc++_reflection HINTS ${MERO_GRPCPP_LIBDIR} REQUIRED)
    add_library(mero_grpc_reflection INTERFACE)
    target_link_libraries(mero_grpc_reflection INTERFACE ${MERO_GRPC_REFLECTION_LIB}
                                                         PkgConfig::MERO_GRPCPP)
    set(MERO_GRPC_REFLECTION_TARGET mero_grpc_reflection)
endif()
