// tspiot-cli: a terminal-side client of the MeroEsm service, for checking a running service by
// hand or from scripts.
#include "interruptwatcher.h"
#include "stopsource.h"
#include "tspiotcli.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    tspiotcli::StopSource stop;
    tspiotcli::InterruptWatcher interrupts(stop);
    tspiotcli::TspiotCli cli(std::cout, std::cerr, &stop);
    return cli.run(std::vector<std::string>(argv + 1, argv + argc));
}
