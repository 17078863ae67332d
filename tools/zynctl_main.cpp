// zynctl: the program. With --root, the process starts again under that root so that the client
// library, which reads the machine's drives when it is loaded, loads under it too.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zynctl.h"

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--root") == 0) {
            const char* current = getenv("ZYN_ROOT");
            if (current == nullptr || std::strcmp(current, argv[i + 1]) != 0) {
                setenv("ZYN_ROOT", argv[i + 1], 1);
                execv("/proc/self/exe", argv);
                std::perror("zynctl: cannot start again under the new root");
                return zyn::ctl::kExitUsage;
            }
            break;
        }
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    return zyn::ctl::RunZynCtl(args, stdout, stderr);
}
