// loadLib, freeLib and getLibProcAddress over dlopen, dlclose and dlsym.
#include "foundation/plugins/dynamic_library.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

LibHandle loadLib(const char* fileName, ErrorChain& out) {
    // Clears any records left in out, so on failure it holds only this call's record.
    out.release();
    if (!fileName || !*fileName) {
        makeError(out, "loadLib", -1, "LoadLibrary failed (%i): %s", -1, "no file name");
        return nullptr;
    }
    std::string path = fileName;
    if (path.find('/') == std::string::npos)
        path = "./" + path;  // a path, so the loader does not search for it
    // Clears any pending loader message, so the one read after a failed dlopen belongs to this
    // call.
    dlerror();
    // Zeroed so that a stale errno is not reported; when dlopen leaves it at 0 the code is -1.
    errno = 0;
    LibHandle module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const int code = errno ? errno : -1;
        const char* message = dlerror();
        makeError(out, "loadLib", code, "LoadLibrary failed (%i): %s", code,
                  message ? message : "unknown error");
    }
    return module;
}

bool freeLib(LibHandle module) {
    return module && dlclose(module) == 0;
}

void* getLibProcAddress(LibHandle module, const char* symbol) {
    if (!module || !symbol)
        return nullptr;
    // Clears the pending message, so a later lastLibError() describes this lookup and not an older
    // failure.
    dlerror();
    return dlsym(module, symbol);
}

const char* lastLibError() {
    const char* message = dlerror();
    return message ? message : "unknown error";
}
