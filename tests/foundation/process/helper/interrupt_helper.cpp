// A program for the interrupt clean-up tests: a process of its own, so that
// the watch's thread never starts in a copy of the multi-threaded test
// runner.
//
//   interrupt_helper [--ignore-hup] [--churn] [--maker MODULE] OUTPUT...
//
// Starts the watch (with SIGHUP ignored first when asked), prints "started"
// to stdout without flushing it, makes one temporary file for each OUTPUT,
// and waits for a signal. The text is printed before the files are made, so
// a test that signals once it sees them knows that it is waiting in the
// buffer. With --churn, two threads keep making temporary files for the
// first OUTPUT meanwhile. With --maker, every temporary file is made by the
// module MODULE (zkMakeTemporaryFile), a second copy of the library in the
// process that shares nothing with the one running the watch.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/interrupt_cleanup.h"
#include "foundation/streams/stream.h"

namespace {

int makeOwnTemporaryFile(const char* target)
{
    PFileStream temporary;
    return temporary.createTemporaryFor(target);
}

} // namespace

int main(int argc, char** argv)
{
    bool churn = false;
    std::vector<std::string> outputs;
    int (*make)(const char*) = makeOwnTemporaryFile;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-hup") == 0) {
            ::signal(SIGHUP, SIG_IGN);
        } else if (std::strcmp(argv[i], "--churn") == 0) {
            churn = true;
        } else if (std::strcmp(argv[i], "--maker") == 0 && i + 1 < argc) {
            void* module = ::dlopen(argv[++i], RTLD_NOW | RTLD_LOCAL);
            void* maker = module ? ::dlsym(module, "zkMakeTemporaryFile") : nullptr;
            if (!maker) {
                std::fprintf(stderr, "%s\n", ::dlerror());
                return 4;
            }
            make = reinterpret_cast<int (*)(const char*)>(maker);
        } else {
            outputs.push_back(argv[i]);
        }
    }
    if (outputs.empty() || !startInterruptCleanup()) return 2;
    std::printf("started\n");
    for (const std::string& output : outputs)
        if (make(output.c_str()) != 0) return 3;
    if (churn)
        for (int t = 0; t < 2; ++t)
            std::thread([&outputs, make] {
                for (;;) make(outputs[0].c_str());
            }).detach();
    for (;;) ::pause();
}
