/*
 * Reads and writes the list file: connection settings first, then message file paths. Loading
 * parses the settings and loads each listed message. Saving saves each message, then rewrites the
 * whole list file in one replacement.
 */
#include "storage/list_file.h"

#include "platform/files.h"
#include "storage/file_io.h"
#include "storage/line_reader.h"
#include "storage/message_file.h"
#include "storage/password.h"
#include "storage/resolve_path.h"

int LoadList(CMessageList& list, std::string& smtpServer, std::string& popServer, std::string& userName,
             std::string& password, int& useMapi, const std::string& listName)
{
    // listPath is set before reading, so it names the file even when reading fails.
    list.listPath = ResolvePath(listName.empty() ? kDefaultListName : listName);
    const CFileContent file = ReadWholeFile(list.listPath);
    if (file.error)
        return 0;

    CLineReader reader(file.content);
    std::string_view first = reader.NextOrEmpty();
    useMapi = 0;
    // Without a flag line, the first line is taken as the SMTP server.
    if (first == "0" || first == "1") {
        useMapi = first == "1";
        first = reader.NextOrEmpty();
    }
    smtpServer = first;
    popServer = reader.NextOrEmpty();
    userName = reader.NextOrEmpty();
    password = reader.NextOrEmpty();
    // The password is unscrambled in place.
    UnscramblePassword(password);

    int loaded = 0;
    CMailMessage work;
    std::string_view line;
    while (reader.Next(line)) {
        const std::string path(line);
        // Cleared before each path, so nothing from the last message carries over.
        work.Clear();
        if (!GetFileStatus(path).exists || path.find('\0') != std::string::npos)
            continue;
        // Only messages that load are added and counted.
        if (Load(work, path)) {
            list.Add(work);
            ++loaded;
        }
    }
    return loaded;
}

int SaveList(CMessageList& list, const std::string& smtpServer, const std::string& popServer,
             const std::string& userName, const std::string& password, int useMapi,
             const CPlatform& platform, int* errorNumber)
{
    std::string content;
    content += useMapi ? "1" : "0";
    content += "\r\n" + smtpServer + "\r\n" + popServer + "\r\n" + userName + "\r\n";
    // No line end follows the password, and each path below is preceded by CR LF, so the file
    // never ends in a line end.
    content += ScramblePassword(password);
    for (int i = 0; i < list.GetSize(); ++i) {
        CMailMessage message = list.GetAt(i);
        // Save's result is ignored. The path written is the one the local copy holds after Save.
        Save(message, platform);
        content += "\r\n" + message.filePath;
    }
    return ReplaceFile(list.listPath, {content}, CFileAccess::OwnerOnly, errorNumber);
}
