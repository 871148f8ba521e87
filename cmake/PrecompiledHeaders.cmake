# Precompiled headers for the Linux builds. Most files include the same Qt, protobuf, gRPC and
# GoogleTest headers, which take much of each file's compile; a group of targets whose compiler
# flags agree where those headers look (the same defines, the same -O and -g) compiles them
# once, in one target of the group, and the others reuse it (REUSE_FROM). Where a reusing file's
# flags disagree after all, GCC says so (-Winvalid-pch) and reads the headers as usual.
#
# Off for other systems and compilers, whose builds have not been timed with it, and for the
# fuzz build, which compiles few files.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT MERO_FUZZ)
    set(mero_pch_default ON)
else()
    set(mero_pch_default OFF)
endif()
option(MERO_PRECOMPILED_HEADERS "Precompile the headers most files include" ${mero_pch_default})

set(MERO_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <functional> <memory>
                 <mutex> <string> <thread> <utility> <vector>)
set(MERO_PCH_QT_CORE <QByteArray> <QCoreApplication> <QDateTime> <QDeadlineTimer> <QDir> <QFile>
                     <QFileInfo> <QJsonArray> <QJsonDocument> <QJsonObject> <QMetaObject> <QMutex>
                     <QObject> <QPointer> <QRegularExpression> <QString> <QStringList> <QThread>
                     <QTimer>)
set(MERO_PCH_QT_NETWORK <QHostAddress> <QTcpServer> <QTcpSocket>)
set(MERO_PCH_MESSAGES <dkkt_tspiot.pb.h>)
set(MERO_PCH_GRPC <grpcpp/grpcpp.h> <dkkt_tspiot.grpc.pb.h>)
set(MERO_PCH_TESTS <gtest/gtest.h> <QTest> <QProcess> <QTemporaryDir>)

# mero_precompile_headers(<target> <header>...): the group's target that compiles them.
function(mero_precompile_headers target)
    if(MERO_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    endif()
endfunction()

# mero_reuse_precompiled_headers(<from> <target>...): targets of <from>'s group.
function(mero_reuse_precompiled_headers from)
    if(MERO_PRECOMPILED_HEADERS)
        foreach(target ${ARGN})
            target_precompile_headers(${target} REUSE_FROM ${from})
        endforeach()
    endif()
endfunction()
