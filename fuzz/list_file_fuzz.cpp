// The list file: LoadList takes any bytes as a list file, the password line through the
// unscrambler. The password it gives back survives ScramblePassword, which writes no line break;
// and the settings and message paths it loads survive SaveList and a second LoadList.
//
// Each input runs in the scratch folder, which holds two message files (and the working folder
// is given back afterwards, as libFuzzer may have relative paths of its own); path lines with a
// '/' are not tried, so no input reaches files outside it.
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "storage/line_reader.h"
#include "storage/list_file.h"
#include "storage/password.h"

namespace {

struct CListSettings {
    std::string smtpServer, popServer, userName, password;
    int useMapi = -1;
    std::vector<std::string> paths;
};

CListSettings LoadSettings(const std::string& name, int& loaded)
{
    CListSettings s;
    CMessageList list;
    loaded = LoadList(list, s.smtpServer, s.popServer, s.userName, s.password, s.useMapi, name);
    FUZZ_CHECK(loaded == list.GetSize());
    for (int i = 0; i < list.GetSize(); ++i)
        s.paths.push_back(list.GetAt(i).filePath);
    return s;
}

// The lines LoadList takes as message paths: those after the flag line (when there is one) and
// the four settings lines.
bool PathLinesStayInFolder(std::string_view content)
{
    CLineReader reader(content);
    std::string_view line;
    int index = 0;
    int firstPath = 4;
    while (reader.Next(line)) {
        if (index == 0 && (line == "0" || line == "1"))
            firstPath = 5;
        if (index >= firstPath && line.find('/') != std::string_view::npos)
            return false;
        ++index;
    }
    return true;
}

class CInScratchFolder {
public:
    CInScratchFolder() : previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        FUZZ_CHECK(previous >= 0 && ::chdir(fuzz::ScratchFolder().c_str()) == 0);
    }
    ~CInScratchFolder()
    {
        if (::fchdir(previous) != 0)
            fuzz::Fail("cannot return to the working folder");
        ::close(previous);
    }

private:
    int previous;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view content = fuzz::Bytes(data, size);
    if (!PathLinesStayInFolder(content))
        return -1;
    CInScratchFolder inFolder;
    // SaveList rewrote them last time; every input starts from the same files.
    fuzz::WriteFile("one.msg", "From: a@example.com\r\nSubject: One\r\n\r\nBody one\r\n");
    fuzz::WriteFile("two.msg", "Subject: Two\r\nContent-type: Multipart/Mixed; boundary=x\r\n\r\nfile.txt\r\n\r\n");
    fuzz::WriteFile("list.lst", content);

    int loaded = 0;
    const CListSettings first = LoadSettings("list.lst", loaded);
    FUZZ_CHECK(first.useMapi == 0 || first.useMapi == 1);
    for (const std::string* value : {&first.smtpServer, &first.popServer, &first.userName})
        FUZZ_CHECK(value->find('\n') == std::string::npos);

    const std::string scrambled = ScramblePassword(first.password);
    FUZZ_CHECK(scrambled.find_first_of("\r\n") == std::string::npos);
    std::string unscrambled = scrambled;
    FUZZ_CHECK(UnscramblePassword(unscrambled) == 1);
    FUZZ_CHECK(unscrambled == first.password);

    CMessageList list;
    std::string s, p, u, w;
    int m = 0;
    LoadList(list, s, p, u, w, m, "list.lst");
    FUZZ_CHECK(SaveList(list, first.smtpServer, first.popServer, first.userName, first.password, first.useMapi) == 1);
    int reloaded = 0;
    const CListSettings second = LoadSettings("list.lst", reloaded);
    FUZZ_CHECK(reloaded == loaded);
    FUZZ_CHECK(second.useMapi == first.useMapi);
    FUZZ_CHECK(second.smtpServer == first.smtpServer);
    FUZZ_CHECK(second.popServer == first.popServer);
    FUZZ_CHECK(second.userName == first.userName);
    FUZZ_CHECK(second.password == first.password);
    FUZZ_CHECK(second.paths == first.paths);
    return 0;
}
