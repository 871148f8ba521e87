#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

// Processor time a process has used so far, read from /proc: the whole process (threads that
// already ended included) and, for the ones still running, each thread by name.
struct ApiProcessCpu
{
    bool valid = false;
    std::int64_t totalNs = 0;                         // user + system, clock-tick resolution
    std::map<std::string, std::int64_t> byThreadNs;   // time on the processor, per thread name
    std::map<std::string, std::int64_t> byThreadRuns; // times put on the processor, per name

    static ApiProcessCpu read(pid_t pid);
};
