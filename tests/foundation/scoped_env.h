/*
 * Test helper that holds one environment variable at a chosen value, or unset, for the life of a
 * scope, then puts back the value it had before, or its absence.
 */
#pragma once

#include <cstdlib>
#include <string>

// Sets (or, with null, unsets) an environment variable and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        // old_ alone cannot tell an unset variable from one set to an empty string, so hadOld_
        // records which case the destructor must restore.
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool hadOld_ = false;
};
