// mapi_recorder_fixture.h: keeps the recording provider loaded for a whole test and hands out
// its recorder, emptied at the start of each test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "mapi_recorder.h"

class MapiRecorderTest : public testing::Test {
protected:
    void SetUp() override
    {
        handle = dlopen((std::string(MAPI_RECORDING_DIR) + "/MAPI32.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto entry = reinterpret_cast<CRecorderEntry>(dlsym(handle, kRecorderEntryName));
        ASSERT_NE(entry, nullptr);
        recorder = entry();
        recorder->Clear();
    }
    void TearDown() override
    {
        if (recorder)
            recorder->Clear();
        if (handle)
            dlclose(handle);
    }

    void* handle = nullptr;
    CRecorder* recorder = nullptr;
};
