// A one-shot writer for the reliability tests, run under strace or killed at
// random: "regtool set FULLKEY TEXT" stores TEXT (without NUL) and prints the
// result. The two access() calls mark where the update begins and ends in a
// system-call trace.
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "registry.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "set") != 0) {
        std::fprintf(stderr, "usage: regtool set FULLKEY TEXT\n");
        return 2;
    }
    (void)access("/regtool-update-begins", F_OK);
    ErrorType result = SetRegData(argv[2], argv[3], static_cast<Quad>(std::strlen(argv[3])));
    (void)access("/regtool-update-ends", F_OK);
    std::printf("%u\n", result);
    std::fflush(stdout);
    return 0;
}
