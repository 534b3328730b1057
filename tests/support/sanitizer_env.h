// sanitizer_env.h: the sanitizers' options of the test's own environment, as assignments for a
// command run with `env -i`, so that the program under AddressSanitizer keeps the suppressions of
// the desktop libraries it loads. Empty in a build without them.
#pragma once

#include <cstdlib>
#include <string>

inline std::string SanitizerOptions()
{
    std::string assignments;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            assignments += std::string(name) + "='" + value + "' ";
    return assignments;
}
