// A program for the interrupt clean-up tests: a process of its own, so that
// the watch's thread never starts in a copy of the multi-threaded test
// runner.
//
//   interrupt_helper [--ignore-hup] [--churn] OUTPUT...
//
// Starts the watch (with SIGHUP ignored first when asked), prints "started"
// to stdout without flushing it, registers every OUTPUT, makes one temporary
// file for each, and waits for a signal. The text is printed before the
// files are made, so a test that signals once it sees them knows that it is
// waiting in the buffer. With --churn, two threads keep making
// temporary files for the first OUTPUT meanwhile.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/stream.h"
#include "foundation/process/interrupt_cleanup.h"

int main(int argc, char** argv)
{
    bool churn = false;
    std::vector<std::string> outputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-hup") == 0)
            ::signal(SIGHUP, SIG_IGN);
        else if (std::strcmp(argv[i], "--churn") == 0)
            churn = true;
        else
            outputs.push_back(argv[i]);
    }
    if (outputs.empty() || !startInterruptCleanup()) return 2;
    std::printf("started\n");
    for (const std::string& output : outputs) {
        cleanUpForOutput(output.c_str());
        PFileStream temporary;
        if (temporary.createTemporaryFor(output.c_str()) != 0) return 3;
    }
    if (churn)
        for (int t = 0; t < 2; ++t)
            std::thread([&outputs] {
                for (;;) {
                    PFileStream temporary;
                    temporary.createTemporaryFor(outputs[0].c_str());
                }
            }).detach();
    for (;;) ::pause();
}
