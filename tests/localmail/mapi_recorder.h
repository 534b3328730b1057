// mapi_recorder.h: a Simple MAPI provider for the tests that records every call with the
// records it was given, and answers from queued results (success when none is queued).
// Built as MAPI32.DLL in a folder of its own; a variant without MAPIFreeBuffer stands for an
// incomplete provider. The test reaches the recorder through QuilletMapiRecorder in the same
// loaded library, which it keeps open so the record outlives each mailer.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "localmail/mapi_records.h"

struct CRecordedRecipient {
    MapiUlong reserved = 0;
    MapiUlong recipientClass = 0;
    std::string name;
    bool addressNull = true;
    MapiUlong entryIdSize = 0;
    bool entryIdNull = true;
};

struct CRecordedFile {
    MapiUlong reserved = 0;
    MapiUlong flags = 0;
    MapiUlong position = 0;
    std::string pathName;
    std::string fileName;
    bool typeNull = true;
};

struct CRecordedCall {
    std::string entry;   // "MAPILogon", "MAPILogoff", "MAPISendMail", "MAPIResolveName"
    MapiHandle session = 0;
    MapiHandle window = 0;
    MapiUlong flags = 0;
    MapiUlong reserved = 0;
    // MAPILogon
    bool profileNull = true;
    bool passwordNull = true;
    std::string profile;
    std::string password;
    // MAPIResolveName
    std::string name;
    // MAPISendMail: the MapiMessage and its arrays
    bool otherFieldsZero = false;   // reserved, message type, date, conversation, flags, originator
    std::string subject;
    std::string noteText;
    MapiUlong recipientCount = 0;
    bool recipientsNull = true;
    MapiUlong fileCount = 0;
    bool filesNull = true;
    std::vector<CRecordedRecipient> recipients;
    std::vector<CRecordedFile> files;
};

struct CRecorder {
    std::vector<CRecordedCall> calls;
    std::deque<MapiUlong> logonResults;
    std::deque<MapiUlong> logoffResults;
    std::deque<MapiUlong> sendResults;
    std::deque<MapiUlong> resolveResults;
    MapiHandle nextSession = 0x100;
    int freed = 0;

    void Clear() { *this = CRecorder(); }
    std::vector<const CRecordedCall*> Calls(const std::string& entry) const
    {
        std::vector<const CRecordedCall*> found;
        for (const CRecordedCall& call : calls)
            if (call.entry == entry)
                found.push_back(&call);
        return found;
    }
};

using CRecorderEntry = CRecorder* (*)();
inline constexpr const char* kRecorderEntryName = "QuilletMapiRecorder";
