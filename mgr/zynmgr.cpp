// zynmgr: the command line of the ZynCache service manager.
#include <cstdio>
#include <string>
#include <vector>

#include "manager.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return zynmgr::RunManager(args, stdout);
}
