# Read by scripts/windows-toolchain as gRPC's project include (CMAKE_PROJECT_grpc_INCLUDE) when it
# builds gRPC for Windows without TLS. gRPC's own install rules cover its TLS libraries too, which
# are not built here, so they are off (gRPC_INSTALL=OFF); at the end of gRPC's top-level list this
# installs the libraries without TLS that MeroEsm links, with the headers and the export set that
# gRPC's own config file (installed in any case) reads, so that find_package(gRPC CONFIG) finds
# them as gRPC::grpc++_unsecure and gRPC::grpc++_reflection_unsecure.

function(mero_install_grpc_unsecure)
    # Server reflection, built as gRPC builds it but over the library without TLS.
    get_target_property(reflection_sources grpc++_reflection SOURCES)
    get_target_property(reflection_includes grpc++_reflection INCLUDE_DIRECTORIES)
    add_library(grpc++_reflection_unsecure STATIC ${reflection_sources})
    target_include_directories(grpc++_reflection_unsecure PRIVATE ${reflection_includes})
    target_include_directories(grpc++_reflection_unsecure PUBLIC
        $<INSTALL_INTERFACE:${gRPC_INSTALL_INCLUDEDIR}>)
    target_link_libraries(grpc++_reflection_unsecure
        ${_gRPC_PROTOBUF_LIBRARIES} ${_gRPC_ALLTARGETS_LIBRARIES} grpc++_unsecure)

    set(libraries gpr upb address_sorting grpc_unsecure grpc++_unsecure grpc++_reflection_unsecure)
    install(TARGETS ${libraries} EXPORT meroGrpcTargets
        ARCHIVE DESTINATION ${gRPC_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${gRPC_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${gRPC_INSTALL_BINDIR})
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/grpc ${CMAKE_CURRENT_SOURCE_DIR}/include/grpcpp
                      ${CMAKE_CURRENT_SOURCE_DIR}/include/grpc++
            DESTINATION ${gRPC_INSTALL_INCLUDEDIR})
    install(EXPORT meroGrpcTargets NAMESPACE gRPC:: FILE gRPCTargets.cmake
            DESTINATION ${gRPC_INSTALL_CMAKEDIR})

endfunction()

# gRPC's code generation is on for reflection's generated classes, made with the build machine's
# protoc and grpc_cpp_plugin; its generators' own support library would link libprotoc, which is
# not built for Windows, and is never built here either.
if(NOT TARGET protobuf::libprotoc)
    add_library(protobuf::libprotoc INTERFACE IMPORTED)
endif()

cmake_language(DEFER CALL mero_install_grpc_unsecure)
