// encode_attachment FILE OUT: writes the attachment part for FILE afresh to OUT. Exit status 0
// when the part was written, 1 when not, 2 on wrong usage.
#include <cstdio>
#include <string>

#include "message/mail_message.h"
#include "mime/attachment.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE OUT\n", argv[0]);
        return 2;
    }
    std::string path = argv[1];
    CSilentUserInterface ui;
    return WriteAttachmentPart(path, argv[2], kDefaultBoundary, kEncodingBase64, 0, nullptr, ui) ? 0 : 1;
}
