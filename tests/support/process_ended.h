// process_ended.h: whether a process that a test's command started, and whose id it wrote into a
// file, is over.
#pragma once

#include <fstream>
#include <string>

#include "support/test_files.h"

// Gone, or a zombie waiting for a reaper that is not ours. A kill takes effect a little later on a
// busy machine: wait for this rather than expect it at once.
inline bool ProcessEnded(const std::string& pidFile)
{
    const std::string pid = ReadFile(pidFile);
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    std::string field, name, state;
    return !(stat >> field >> name >> state) || state == "Z";
}
