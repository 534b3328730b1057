// The about box's facts and their wording: byte sizes by row and boundary, replaced formats from
// a language library, and free space and memory against what the kernel reports.
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

#include "platform/text.h"
#include "system_info.h"

class SystemInfoTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after each test function, so a text source installed by one row cannot change the
    // formats the next row sees.
    void cleanup() { SetTextSource(nullptr); }

    void formatByteSize_data();
    void formatByteSize();
    void replacedFormats_data();
    void replacedFormats();
    void freeDiskSpaceMatchesStatvfs();
    void freeDiskSpaceUnknown_data();
    void freeDiskSpaceUnknown();
    void totalMemory();
    void availableMemory_data();
    void availableMemory();
};

void SystemInfoTest::formatByteSize_data()
{
    // Below 1024 bytes whole bytes are shown, up to 1 MiB whole KB, through exactly 1 GiB MB with
    // two decimals, and above that GB with two decimals.
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0 bytes";
    // 1023.9 shows as 1023, so bytes are truncated, not rounded.
    QTest::newRow("fraction truncated") << 1023.9 << "1023 bytes";
    QTest::newRow("last byte row") << 1023.0 << "1023 bytes";
    QTest::newRow("first KB row") << 1024.0 << "1 KB";
    // 10 × 1024 + 700 = 10940 bytes, about 10.68 KB, which rounds to 11 KB.
    QTest::newRow("KB rounds to whole") << 10.0 * 1024 + 700 << "11 KB";
    QTest::newRow("first MB row") << 1048576.0 << "1.00 MB";
    // 1073741824 bytes is exactly 1024 MiB and stays in the MB row; the GB row starts one byte
    // later, as the next row shows.
    QTest::newRow("1 GiB is still MB") << 1073741824.0 << "1024.00 MB";
    QTest::newRow("one byte more is GB") << 1073741825.0 << "1.00 GB";
    QTest::newRow("5.5 GiB") << 5.5 * 1073741824.0 << "5.50 GB";
    // 3 × 1024 GiB is far past 32 bits; 3072.00 GB shows the size is not wrapped.
    QTest::newRow("beyond 32 bits") << 3.0 * 1024 * 1073741824.0 << "3072.00 GB";
}

void SystemInfoTest::formatByteSize()
{
    QFETCH(double, bytes);
    QFETCH(QString, text);
    // Pre-filled so rows that reject a format can check the output was left untouched.
    std::string out = "unchanged";
    FormatByteSize(out, bytes);
    QCOMPARE(QString::fromStdString(out), text);
}

// A language library may replace the formats. A usable one is followed; anything that could make
// printf read a missing or mistyped argument counts as a text that cannot be loaded.
void SystemInfoTest::replacedFormats_data()
{
    QTest::addColumn<int>("textId");
    QTest::addColumn<QString>("format");  // "<none>": the source has no such text at all
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("text");  // "unchanged": the output is left alone

    const double gib = 1073741824.0;
    // Any integer conversion, with or without a length modifier, is accepted for the bytes text.
    QTest::newRow("int without l") << kTextBytes << "%d Bytes" << 1000.0 << "1000 Bytes";
    QTest::newRow("unsigned for bytes") << kTextBytes << "%u o" << 12.0 << "12 o";
    QTest::newRow("literal percent") << kTextBytes << "100%% %ld" << 5.0 << "100% 5";
    QTest::newRow("width and flags") << kTextBytes << "[%-5ld]" << 7.0 << "[7    ]";
    QTest::newRow("no number at all") << kTextBytes << "a few bytes" << 5.0 << "a few bytes";
    // Each of these rows would make printf read an argument of the wrong type, an extra one, or
    // write through one, so the text is refused and the output stays as it was.
    QTest::newRow("string conversion") << kTextBytes << "%s bytes" << 5.0 << "unchanged";
    QTest::newRow("write-back conversion") << kTextBytes << "%n" << 5.0 << "unchanged";
    QTest::newRow("two conversions") << kTextBytes << "%ld of %ld" << 5.0 << "unchanged";
    QTest::newRow("star width") << kTextBytes << "%*ld" << 5.0 << "unchanged";
    QTest::newRow("positional") << kTextBytes << "%1$ld" << 5.0 << "unchanged";
    QTest::newRow("dangling percent") << kTextBytes << "5 %" << 5.0 << "unchanged";
    // A field width this large is refused as well.
    QTest::newRow("absurd width") << kTextBytes << "%10000ld" << 5.0 << "unchanged";
    // The KB text needs a real conversion: 1536 / 1024 = 1.5, printed with %.1f as 1.5, while %ld
    // is refused.
    QTest::newRow("real for KB") << kTextKiloBytes << "%.1f Ko" << 1536.0 << "1.5 Ko";
    QTest::newRow("integer for KB") << kTextKiloBytes << "%ld KB" << 1536.0 << "unchanged";
    QTest::newRow("empty KB text") << kTextKiloBytes << "" << 1536.0 << "unchanged";
    // When the GB text is missing or refused, the MB row is used instead: 2 GiB is 2048 MiB,
    // giving 2048.00 MB.
    QTest::newRow("missing GB falls back to MB") << kTextGigaBytes << "<none>" << 2 * gib << "2048.00 MB";
    QTest::newRow("bad GB falls back to MB") << kTextGigaBytes << "%s GB" << 2 * gib << "2048.00 MB";
}

void SystemInfoTest::replacedFormats()
{
    QFETCH(int, textId);
    QFETCH(QString, format);
    QFETCH(double, bytes);
    QFETCH(QString, text);
    // The source answers only for the row's text id and returns false for every other id, so all
    // other formats stay built in.
    SetTextSource([&](int id, std::string& replacement) {
        if (id != textId)
            return false;
        replacement = format == "<none>" ? std::string() : format.toStdString();
        return true;
    });
    std::string out = "unchanged";
    FormatByteSize(out, bytes);
    QCOMPARE(QString::fromStdString(out), text);
}

void SystemInfoTest::freeDiskSpaceMatchesStatvfs()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A subfolder made with mkpath, so the path passed in exists.
    const std::string path = QDir(dir.path()).filePath("sub").toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(path)));

    std::uint64_t total = 0;
    const std::uint64_t free = GetFreeDiskSpace(path, &total);
    struct statvfs info {};
    QCOMPARE(statvfs(path.c_str(), &info), 0);
    // Total is blocks times fragment size; free uses f_bavail, the blocks open to an unprivileged
    // user, rather than f_bfree.
    const std::uint64_t expectedTotal = std::uint64_t(info.f_blocks) * info.f_frsize;
    const std::uint64_t expectedFree = std::uint64_t(info.f_bavail) * info.f_frsize;
    QCOMPARE(total, expectedTotal);
    QVERIFY(total > 0);
    // Other programs write meanwhile; the two readings agree to within a little.
    const std::uint64_t slack = 64ull << 20;
    QVERIFY2(free + slack >= expectedFree && free <= expectedFree + slack,
             qPrintable(QStringLiteral("%1 vs %2").arg(free).arg(expectedFree)));
    QVERIFY(free <= total);

    // A file names its file system as well as a folder does; total may be left out.
    const std::string file = QDir(dir.path()).filePath("f").toStdString();
    QVERIFY(QFile(QString::fromStdString(file)).open(QIODevice::WriteOnly));
    // Called without the total pointer; a zero result is accepted only if statvfs itself reported
    // no available blocks.
    QVERIFY(GetFreeDiskSpace(file) > 0 || expectedFree == 0);
}

void SystemInfoTest::freeDiskSpaceUnknown_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << "";
    QTest::newRow("missing") << "/nonexistent-quillet-dir/x";
}

void SystemInfoTest::freeDiskSpaceUnknown()
{
    QFETCH(QString, path);
    // Seeded with a nonzero value, so the test sees that a failed lookup zeroes it.
    std::uint64_t total = 12345;
    QCOMPARE(GetFreeDiskSpace(path.toStdString(), &total), std::uint64_t(0));
    QCOMPARE(total, std::uint64_t(0));
}

void SystemInfoTest::totalMemory()
{
    const std::uint64_t bytes = GetTotalPhysicalMemory();
    // Expected size is page count times page size from sysconf, multiplied in 64 bits.
    QCOMPARE(bytes, std::uint64_t(sysconf(_SC_PHYS_PAGES)) * std::uint64_t(sysconf(_SC_PAGESIZE)));
    QVERIFY(bytes > 0);

    std::string out;
    // 16 GiB = 17179869184 bytes, / 1024 = 16777216 KB, shown with the built-in free-memory format
    // and a true result.
    QVERIFY(FormatMemorySize(out, 16ull << 30));  // above 4 GiB: no 32-bit wrap
    QCOMPARE(out, std::string("16777216 KB Free"));

    // A %s format for the KB-free text is refused: FormatMemorySize returns false and leaves the
    // output untouched.
    SetTextSource([](int id, std::string& text) {
        if (id != kTextKbFree)
            return false;
        text = "%s KB";
        return true;
    });
    out = "kept";
    QVERIFY(!FormatMemorySize(out, bytes));
    QCOMPARE(out, std::string("kept"));
}

void SystemInfoTest::availableMemory_data()
{
    // A meminfo text, and the bytes expected from it; -1 for the free pages the kernel reports.
    QTest::addColumn<QByteArray>("meminfo");
    QTest::addColumn<qint64>("bytes");
    // MemAvailable is picked over MemTotal and MemFree: 9000000 kB × 1024 = 9216000000 bytes.
    QTest::newRow("MemAvailable") << QByteArray("MemTotal:       16000000 kB\nMemFree:          300000 kB\n"
                                                "MemAvailable:    9000000 kB\nBuffers:          1000 kB\n")
                                  << qint64(9000000) * 1024;
    // 33554432 kB × 1024 = 2^35 bytes = 32 GiB, beyond what 32 bits can hold.
    QTest::newRow("beyond 4 GiB in bytes") << QByteArray("MemAvailable: 33554432 kB\n") << (qint64(32) << 30);
    // Without a usable MemAvailable line in kB (absent, not a number, or another unit), the result
    // comes from the free pages the kernel reports instead.
    QTest::newRow("a kernel without it") << QByteArray("MemTotal: 16000000 kB\nMemFree: 300000 kB\n") << qint64(-1);
    QTest::newRow("no number") << QByteArray("MemAvailable: lots\n") << qint64(-1);
    QTest::newRow("another unit") << QByteArray("MemAvailable: 9000000 MB\n") << qint64(-1);
}

void SystemInfoTest::availableMemory()
{
    QFETCH(QByteArray, meminfo);
    QFETCH(qint64, bytes);
    QTemporaryDir folder;
    const QString path = folder.filePath("meminfo");
    QFile file(path);
    // The meminfo text goes into a temporary file whose path is passed in place of the kernel's.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(meminfo) == meminfo.size());
    file.close();
    const std::uint64_t available = GetAvailablePhysicalMemory(path.toStdString());
    if (bytes >= 0) {
        QCOMPARE(available, std::uint64_t(bytes));
    } else {
        // Free pages change from one moment to the next; they are there and below the total.
        QVERIFY(available > 0);
        QVERIFY(available < GetTotalPhysicalMemory());
    }
    // A missing file also gives a nonzero result, the same as an unusable line.
    QVERIFY(GetAvailablePhysicalMemory(folder.filePath("missing").toStdString()) > 0);
}

QTEST_APPLESS_MAIN(SystemInfoTest)
#include "system_info_test.moc"
