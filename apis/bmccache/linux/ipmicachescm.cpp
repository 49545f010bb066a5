// The bmccache process: detach, bring the service up, serve until killed.
// It takes no arguments, reads no settings and prints nothing; the starter
// sees only whether the detaching fork succeeded.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipmicachesvc.h"

static const char kPipePath[] = "/var/dozadive/pipe.in";

// Forks; the parent exits 0 at once, the child detaches and returns true.
bool daemon() {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid > 0) std::exit(0);

    setsid();
    if (chdir("/") != 0) {
        // Relative reply paths then resolve elsewhere; nothing else depends on it.
    }
    umask(0);
    for (int h = 0; h < 100; ++h) close(h);
    // Whatever the management library or its dependencies print must land
    // nowhere: with 0 to 2 closed, the next pipe opened would take their
    // place and receive it.
    for (int h = 0; h < 3; ++h) {
        int hNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (hNull >= 0 && hNull != h) {
            dup3(hNull, h, O_CLOEXEC);
            close(hNull);
        }
    }
    return true;
}

int main(int /*argc*/, char** /*argv*/) {
    if (!daemon()) return 1;
    RunService();
    // Only our own FIFO goes: when the start failed because something else
    // stood at the path, that something is not the service's to delete.
    struct stat st;
    if (lstat(kPipePath, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid()) std::remove(kPipePath);
    return 0;
}
