// zynstatlog: the program. With --root, the process starts again under that root so that the
// client library, which reads the machine's drives when it is loaded, loads under it too.
// SIGINT and SIGTERM end the log cleanly: the last row is complete and the file is closed.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zynstatlog.h"

namespace {

sigset_t g_stopSignals;

// Waits seconds for a stop signal; false when one came.
bool WaitForStop(double seconds)
{
    timespec timeout;
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    for (;;) {
        const int signal = sigtimedwait(&g_stopSignals, nullptr, &timeout);
        if (signal > 0) {
            return false;
        }
        if (errno != EINTR) {
            return true;  // the time is out
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0) {
            const char* current = getenv("ZYN_ROOT");
            if (current == nullptr || std::strcmp(current, argv[i + 1]) != 0) {
                setenv("ZYN_ROOT", argv[i + 1], 1);
                execv("/proc/self/exe", argv);
                std::perror("zynstatlog: cannot start again under the new root");
                return zyn::statlog::kExitUsage;
            }
            break;
        }
    }
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    sigaddset(&g_stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);

    zyn::statlog::tEnvironment environment;
    environment.wait = WaitForStop;
    std::vector<std::string> args(argv + 1, argv + argc);
    return zyn::statlog::RunZynStatLog(args, stdout, stderr, environment);
}
