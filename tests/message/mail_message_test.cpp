/*
 * Checks how CMailMessage separates the message definition (sender, subject, body, headers,
 * attachments, boundary, date) from the working fields a run fills in (toHeader,
 * recipientAddresses, recipientNames, recipientTable). Copy construction, moving and assignment
 * all carry the whole definition. None of them carries the source's working fields: a copy starts
 * with them empty, and an assigned target keeps its own. Clear empties most of the definition but
 * keeps the boundary, the date, toHeader and the table. Also covers DisplayName and CMessageList's
 * order and copy behaviour.
 */
#include <gtest/gtest.h>

#include "message/mail_message.h"

namespace {

// Every definition field and every working field gets a value different from its default, so a
// test can see whether each one was copied, dropped or kept.
CMailMessage Filled()
{
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "News";
    m.headerText = "Date: x\r\n";
    m.date = 1234;
    m.body = "Hello\r\n";
    m.urgent = 1;
    m.organization = "Org";
    m.replyTo = "r@example.com";
    m.readReceiptTo = "read@example.com";
    m.returnReceiptTo = "ret@example.com";
    m.recipientInput = "a@example.com";
    m.cc = "c@example.com";
    m.bcc = "b@example.com";
    m.customHeaders = "X-A: 1\r\n";
    m.to = "t@example.com";
    m.toHeader = "th@example.com";
    m.attachments = {"/tmp/a"};
    m.recipientAddresses = {"x@example.com"};
    m.recipientNames = {"X"};
    m.recipientTable.rows = {{"email"}, {"x@example.com"}};
    m.recipientTable.delimiter = ",";
    m.filePath = "/m/news.msg";
    return m;
}

TEST(MailMessage, ConstructedDefaults)
{
    CMailMessage m;
    EXPECT_EQ(m.urgent, 0);
    // The default boundary is a fixed string; the assignment tests change it to "other" so that a
    // copied boundary can be told apart from a default one.
    EXPECT_EQ(m.boundary, "=====Message-Boundary-324967====");
    EXPECT_TRUE(m.from.empty());
    EXPECT_TRUE(m.attachments.empty());
}

TEST(MailMessage, AssignmentCopiesDefinitionButNotWorkingLists)
{
    CMailMessage source = Filled();
    source.boundary = "other";
    CMailMessage target;
    // The target's own working values go in before the assignment; they must still be there
    // afterwards, which is how the test shows that assignment leaves them alone.
    target.toHeader = "kept";
    target.recipientAddresses = {"mine@example.com"};
    target.recipientNames = {"Mine"};
    target.recipientTable.rows = {{"h"}};
    // Three entries before and one after the assignment shows that the source's list replaces the
    // target's rather than being merged into it.
    target.attachments = {"/1", "/2", "/3"};
    target = source;

    EXPECT_EQ(target.from, source.from);
    EXPECT_EQ(target.subject, source.subject);
    EXPECT_EQ(target.headerText, source.headerText);
    EXPECT_EQ(target.date, source.date);
    EXPECT_EQ(target.body, source.body);
    EXPECT_EQ(target.urgent, 1);
    EXPECT_EQ(target.organization, source.organization);
    EXPECT_EQ(target.replyTo, source.replyTo);
    EXPECT_EQ(target.readReceiptTo, source.readReceiptTo);
    EXPECT_EQ(target.returnReceiptTo, source.returnReceiptTo);
    EXPECT_EQ(target.boundary, "other");
    EXPECT_EQ(target.recipientInput, source.recipientInput);
    EXPECT_EQ(target.cc, source.cc);
    EXPECT_EQ(target.bcc, source.bcc);
    EXPECT_EQ(target.customHeaders, source.customHeaders);
    EXPECT_EQ(target.to, source.to);
    EXPECT_EQ(target.filePath, source.filePath);
    EXPECT_EQ(target.attachments, std::vector<std::string>{"/tmp/a"});  // replaced wholly

    EXPECT_EQ(target.toHeader, "kept");
    EXPECT_EQ(target.recipientAddresses, std::vector<std::string>{"mine@example.com"});
    EXPECT_EQ(target.recipientNames, std::vector<std::string>{"Mine"});
    // One row is the target's own table; Filled's table has two rows.
    ASSERT_EQ(target.recipientTable.rows.size(), 1u);
}

TEST(MailMessage, CopyConstructionStartsWithEmptyWorkingFields)
{
    const CMailMessage source = Filled();
    CMailMessage copy(source);
    EXPECT_EQ(copy.subject, "News");
    // Unlike assignment, copy construction has no earlier working values to keep, so every working
    // field starts empty, including the table's delimiter.
    EXPECT_TRUE(copy.toHeader.empty());
    EXPECT_TRUE(copy.recipientAddresses.empty());
    EXPECT_TRUE(copy.recipientNames.empty());
    EXPECT_TRUE(copy.recipientTable.rows.empty());
    EXPECT_TRUE(copy.recipientTable.delimiter.empty());
}

// Whichever way a record is copied (moving copies too), the copy holds the whole definition and
// none of the source's working lists.
TEST(MailMessage, EveryCopyCarriesTheWholeDefinitionAndNoWorkingList)
{
    // Set in place: handing a record back by value would already have dropped them.
    auto giveRunState = [](CMailMessage& m) {
        m.boundary = "other";
        m.toHeader = "th@example.com";
        m.recipientAddresses = {"x@example.com"};
        m.recipientNames = {"X"};
        m.recipientTable.rows = {{"email"}, {"x@example.com"}};
        m.recipientTable.delimiter = ",";
    };
    CMailMessage source = Filled();
    // moving is built exactly like source, so the moved copy can be compared with source even
    // though moving itself is left moved from.
    CMailMessage moving = Filled();
    giveRunState(source);
    giveRunState(moving);
    CMailMessage assigned;
    assigned = source;
    // Each member is copy-constructed from its initializer. The "assigned" case therefore checks
    // assignment followed by a copy.
    const struct {
        const char* how;
        CMailMessage copy;
    } cases[] = {
        {"constructed", CMailMessage(source)},
        {"moved", CMailMessage(std::move(moving))},
        {"assigned", assigned},
    };
    for (const auto& [how, copy] : cases) {
        SCOPED_TRACE(how);
        // Walks the string fields through pointers to members. boundary is among them and was set
        // to "other", so a copy that fell back to the default boundary would fail here.
        for (std::string CMailMessage::*field :
             {&CMailMessage::from, &CMailMessage::subject, &CMailMessage::headerText, &CMailMessage::body,
              &CMailMessage::organization, &CMailMessage::replyTo, &CMailMessage::readReceiptTo,
              &CMailMessage::returnReceiptTo, &CMailMessage::boundary, &CMailMessage::recipientInput,
              &CMailMessage::cc, &CMailMessage::bcc, &CMailMessage::customHeaders, &CMailMessage::to,
              &CMailMessage::filePath})
            EXPECT_EQ(copy.*field, source.*field);
        EXPECT_EQ(copy.date, source.date);
        EXPECT_EQ(copy.urgent, source.urgent);
        EXPECT_EQ(copy.attachments, source.attachments);
        EXPECT_TRUE(copy.toHeader.empty());
        EXPECT_TRUE(copy.recipientAddresses.empty());
        EXPECT_TRUE(copy.recipientNames.empty());
        EXPECT_TRUE(copy.recipientTable.rows.empty() && copy.recipientTable.delimiter.empty());
    }
}

TEST(MailMessage, ClearKeepsBoundaryDateToHeaderAndTable)
{
    CMailMessage m = Filled();
    m.toHeader = "th";
    m.recipientAddresses = {"x@example.com"};
    m.recipientNames = {"X"};
    m.recipientTable.rows = {{"email"}, {"x@example.com"}};
    m.boundary = "b";
    // Filled sets date to 1234 and recipientTable to two rows, which makes the kept values
    // checkable after Clear.
    m.Clear();
    for (const std::string* field : {&m.from, &m.subject, &m.headerText, &m.body, &m.organization, &m.replyTo,
                                     &m.readReceiptTo, &m.returnReceiptTo, &m.recipientInput, &m.cc, &m.bcc,
                                     &m.customHeaders, &m.to, &m.filePath})
        EXPECT_TRUE(field->empty());
    EXPECT_EQ(m.urgent, 0);
    EXPECT_TRUE(m.attachments.empty());
    EXPECT_TRUE(m.recipientAddresses.empty());
    EXPECT_TRUE(m.recipientNames.empty());
    EXPECT_EQ(m.boundary, "b");
    EXPECT_EQ(m.date, 1234);
    EXPECT_EQ(m.toHeader, "th");
    EXPECT_EQ(m.recipientTable.rows.size(), 2u);
}

TEST(MailMessage, DisplayName)
{
    // The directory part is dropped and the name ends at its first dot. For example,
    // "/msgs/news.old.msg" gives "news" and "/a.b/c" gives "c", because dots in folder names do
    // not count. A name that starts with a dot, like ".hidden", gives "".
    const std::pair<const char*, const char*> cases[] = {
        {"/a.b/c", "c"},        {"/dir/noext", "noext"}, {"/dir/.hidden", ""},
        {"/msgs/news.old.msg", "news"}, {"plain.msg", "plain"}, {"", ""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(DisplayName(path), name) << path;
}

TEST(MessageList, AddGetSetRemoveKeepOrderAndCopy)
{
    CMessageList list;
    for (const char* s : {"a", "b", "c"}) {
        CMailMessage m;
        m.subject = s;
        // Each Add appends, so the subjects stand in the list as "a", "b", "c".
        list.Add(m);
    }
    ASSERT_EQ(list.GetSize(), 3);
    CMailMessage copy = list.GetAt(1);
    copy.subject = "changed";
    EXPECT_EQ(list.GetAt(1).subject, "b");  // GetAt hands out a copy
    // SetAt is the only way to change a stored message, since the copy edited above left index 1
    // untouched.
    list.SetAt(1, copy);
    EXPECT_EQ(list.GetAt(1).subject, "changed");
    // Removing index 0 moves the later entries down one place, so "changed" is now at 0 and "c" at
    // 1.
    list.RemoveAt(0);
    ASSERT_EQ(list.GetSize(), 2);
    EXPECT_EQ(list.GetAt(0).subject, "changed");
    EXPECT_EQ(list.GetAt(1).subject, "c");
}

} // namespace
