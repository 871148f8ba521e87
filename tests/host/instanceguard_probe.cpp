// Holds an InstanceGuard in a process of its own, for the cross-process guard tests.
// Usage: instanceguard_probe KEY. Prints "claimed", "refused" or "unavailable" on a line. A
// refused probe then prints "holder PID" (0 when the holder's pid is unknown), an unavailable
// one the reason on a line, and both exit with 1 at once; a claimed probe keeps its guard until
// its standard input ends (or a line arrives), then prints "released" and exits with 0.
#include "instanceguard.h"

#include <QString>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: instanceguard_probe KEY\n");
        return 2;
    }

    auto guard = std::make_unique<InstanceGuard>(QString::fromLocal8Bit(argv[1]));
    if (!guard->claim()) {
        if (guard->outcome() == InstanceGuard::Outcome::HeldElsewhere)
            std::cout << "refused\nholder " << guard->holderPid() << std::endl;
        else
            std::cout << "unavailable\n" << guard->errorString().toStdString() << std::endl;
        return 1;
    }
    std::cout << "claimed" << std::endl;

    std::string line;
    std::getline(std::cin, line);
    guard.reset();
    std::cout << "released" << std::endl;
    return 0;
}
