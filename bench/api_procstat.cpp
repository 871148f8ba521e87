/*
 * Takes a snapshot of a process's processor time from text files under /proc. The process's stat
 * line gives the total, then a walk through its task directory adds each thread's time under the
 * thread's name. If the total can't be read the result stays invalid; if the task directory can't
 * be opened the total still counts.
 */
#include "api_procstat.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// utime + stime of a stat line, in clock ticks; the name in parentheses may hold spaces.
bool ticksOfStat(const std::string &stat, std::int64_t *ticks)
{
    // Takes the last parenthesis because the name itself may contain one.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value)
        values.push_back(value);
    // After the name: state is field 3, utime field 14, stime field 15.
    if (values.size() < 13)
        return false;
    // values[0] is field 3, so field 14 sits at index 14 - 3 = 11 and field 15 at 12.
    try {
        *ticks = std::stoll(values[11]) + std::stoll(values[12]);
    } catch (...) {
        return false;
    }
    return true;
}

std::int64_t ticksToNs(std::int64_t ticks)
{
    static const long perSecond = sysconf(_SC_CLK_TCK);
    // At 100 ticks per second a tick is 10,000,000 ns, so 250 ticks give 2.5 s.
    return ticks * (1000000000LL / (perSecond > 0 ? perSecond : 100));
}

} // namespace

ApiProcessCpu ApiProcessCpu::read(pid_t pid)
{
    ApiProcessCpu cpu;
    const std::string base = "/proc/" + std::to_string(pid);
    std::int64_t ticks = 0;
    if (!ticksOfStat(readText(base + "/stat"), &ticks))
        return cpu;
    cpu.valid = true;
    cpu.totalNs = ticksToNs(ticks);

    DIR *tasks = opendir((base + "/task").c_str());
    if (!tasks)
        return cpu;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = base + "/task/" + entry->d_name;
        std::string name = readText(task + "/comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        // schedstat counts in nanoseconds; stat in ticks is the fallback.
        std::int64_t ns = 0;
        std::int64_t waited = 0;
        std::int64_t runs = 0;
        // A thread that ended since the listing gives empty text here and in stat, so it adds
        // zero.
        std::istringstream schedstat(readText(task + "/schedstat"));
        if (schedstat >> ns >> waited >> runs) {
            cpu.byThreadRuns[name] += runs;
        } else {
            std::int64_t taskTicks = 0;
            if (ticksOfStat(readText(task + "/stat"), &taskTicks))
                ns = ticksToNs(taskTicks);
        }
        // Threads that share a name are summed into one entry.
        cpu.byThreadNs[name] += ns;
    }
    closedir(tasks);
    return cpu;
}
