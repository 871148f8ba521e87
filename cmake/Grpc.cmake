# gRPC and protobuf.
#
# vcpkg (Windows) ships CMake package files; Debian ships only pkg-config files, so there we
# build imported targets of the same names from pkg-config and find the code generators by name.

set(MERO_GRPC_FROM_CONFIG OFF)
if(WIN32)
    find_package(gRPC CONFIG QUIET)
    find_package(Protobuf CONFIG QUIET)
    if(gRPC_FOUND AND Protobuf_FOUND)
        set(MERO_GRPC_FROM_CONFIG ON)
        set(MERO_GRPCPP_TARGET gRPC::grpc++)
        set(MERO_GRPC_REFLECTION_TARGET gRPC::grpc++_reflection)
        set(MERO_PROTOBUF_TARGET protobuf::libprotobuf)
        set(MERO_PROTOC $<TARGET_FILE:protobuf::protoc>)
        set(MERO_GRPC_PLUGIN $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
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
