#pragma once

#include "clioptions.h"

#include "dkkt_tspiot.grpc.pb.h"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tspiotcli {

class StopSource;

// The commands of tspiot-cli against a running service, writing replies to out and problems
// to err. The program runs it once per process; tests run it against services of their own.
class TspiotCli
{
public:
    enum ExitCode { Success = 0, Failure = 1, BadUsage = 2, Interrupted = 130 };

    // How long the service may take to accept the connection, and to answer once connected.
    // The answer may wait for the driver's own time-outs (up to 15 s for a register list), so
    // the second must be longer than those.
    static constexpr std::chrono::seconds kConnectTimeout{5};
    static constexpr std::chrono::seconds kCallTimeout{30};

    // A stop request (Ctrl+C) cancels the call in progress and ends watch; stop may be null.
    TspiotCli(std::ostream &out, std::ostream &err, StopSource *stop = nullptr);
    ~TspiotCli();

    // words: the command line without the program name. Returns the exit code.
    int run(const std::vector<std::string> &words);

private:
    enum class Reach { Ready, Unreachable, Interrupted };
    using Stub = dkkt_tspiot::TSPIOTService::Stub;

    Reach reachService();
    bool stopRequested() const;

    template<typename Request, typename Reply>
    grpc::Status call(grpc::Status (Stub::*method)(grpc::ClientContext *, const Request &, Reply *),
                      const Request &request, Reply *reply);

    int list();
    int connect();
    int info();
    int permission();
    int crypt(bool encrypt);
    int watch();

    // Prints the reply as JSON or as the readable text given.
    int print(const google::protobuf::Message &reply, const std::string &readable);
    int reportStatus(const std::string &method, const grpc::Status &status);
    std::string unreachable() const;

    std::ostream &m_out;
    std::ostream &m_err;
    StopSource *m_stop;
    CliOptions m_options;
    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<Stub> m_stub;
};

} // namespace tspiotcli
