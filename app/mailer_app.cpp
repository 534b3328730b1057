#include "mailer_app.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>

#include "app_texts.h"
#include "bounces/bounce_texts.h"
#include "bounces/bounce_scan.h"
#include "bounces/do_not_send.h"
#include "check/check_texts.h"
#include "check_run.h"
#include "console_ui.h"
#include "delivery/send_later.h"
#include "desktop_texts.h"
#include "language_library.h"
#include "platform/files.h"
#include "platform/text.h"
#include "qt_settings_store.h"
#include "send_run.h"
#include "signin/token_keeper.h"
#include "version.h"

namespace {

bool NonEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// The options every Qt program takes (QGuiApplication's, QApplication's and the X11 platform's):
// those with a value, then those without. The window's application object reads them from the
// same arguments; a run without a window has no use for them.
constexpr const char* kQtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                           "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                           "style", "stylesheet", "display", "geometry", "title", "name",
                                           "qmljsdebugger", "fn", "font", "bg", "background", "fg",
                                           "foreground", "btn", "button"};
constexpr const char* kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

// The Qt option `argument` names ("-style", "--style" or "-style=Fusion"), with whether it takes
// the next argument as its value; "" when it is none of Qt's.
std::string QtOption(const QString& argument, bool& takesNext)
{
    takesNext = false;
    if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--"))
        return "";
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    const bool hasValue = equals >= 0;
    if (hasValue)
        name.truncate(equals);
    for (const char* option : kQtValueOptions)
        if (name == QLatin1String(option)) {
            takesNext = !hasValue;
            return option;
        }
    for (const char* option : kQtFlagOptions)
        if (name == QLatin1String(option) && !hasValue)
            return option;
    return "";
}

} // namespace

CLanguageLibrary& LanguageLibrary()
{
    static CLanguageLibrary library;
    return library;
}

bool CMailerApp::HasDisplay()
{
    return NonEmpty("DISPLAY") || NonEmpty("QT_QPA_PLATFORM") || CompositorAnswers();
}

bool CMailerApp::CompositorAnswers()
{
    // A name in $XDG_RUNTIME_DIR, or a path.
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
        return false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = name[0] == '/' ? name : std::string(runtime ? runtime : "") + "/" + name;
    sockaddr_un address{};
    if (path[0] != '/' || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return answers;
}

namespace {

// The arguments for Qt's parser, without Qt's own options among the program's (before the first
// token and "--"): those are left to Qt, and `line` notes a -platform. Each byte a character of
// its own: tokens are file names and addresses in whatever bytes they were given, and come back
// out unchanged.
QStringList ProgramArguments(int argc, char** argv, CCommandLine& line)
{
    static const QStringList kValueOptions = {"--preview", "--limit", "--test-to", "--resume", "--at"};
    QStringList arguments;
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLatin1(argv[i]);
        bool takesNext = false;
        const std::string qtOption = i > 0 && !optionsEnded ? QtOption(argument, takesNext) : std::string();
        if (qtOption.empty()) {
            arguments << argument;
            if (i == 0 || optionsEnded)
                continue;
            if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--")) {
                optionsEnded = true;
            } else if (kValueOptions.contains(argument) && i + 1 < argc) {
                arguments << QString::fromLatin1(argv[++i]);   // a value, never a token
            }
            continue;
        }
        line.platformGiven = line.platformGiven || qtOption == "platform";
        if (takesNext && i + 1 < argc)
            ++i;
    }
    return arguments;
}

std::string Latin1(const QString& text) { return text.toLatin1().toStdString(); }

// The program's options, each with its help text from the string table.
struct COptions {
    QCommandLineOption help{{"h", "help"}, QString::fromLatin1(LoadText(kTextOptionHelp))};
    QCommandLineOption version{{"v", "version"}, QString::fromLatin1(LoadText(kTextOptionVersion))};
    QCommandLineOption preview{"preview", QString::fromLatin1(LoadText(kTextOptionPreview)), "FOLDER"};
    QCommandLineOption limit{"limit", QString::fromLatin1(LoadText(kTextOptionLimit)), "N"};
    QCommandLineOption testTo{"test-to", QString::fromLatin1(LoadText(kTextOptionTestTo)), "ADDRESS"};
    QCommandLineOption resume{"resume", QString::fromLatin1(LoadText(kTextOptionResume)), "JOURNAL"};
    QCommandLineOption resendUnknown{"resend-unknown", QString::fromLatin1(LoadText(kTextOptionResendUnknown))};
    QCommandLineOption signIn{"sign-in", QString::fromLatin1(LoadText(kTextOptionSignIn)), "LISTFILE"};
    QCommandLineOption doNotSend{"do-not-send", QString::fromLatin1(BounceText(kTextOptionDoNotSend)), "ADDRESS"};
    QCommandLineOption allow{"allow", QString::fromLatin1(BounceText(kTextOptionAllow)), "ADDRESS"};
    QCommandLineOption bounces{"bounces", QString::fromLatin1(BounceText(kTextOptionBounces)), "LISTFILE"};
    QCommandLineOption dryRun{"dry-run", QString::fromLatin1(BounceText(kTextOptionDryRun))};
    QCommandLineOption at{"at", QString::fromLatin1(DesktopText(kTextOptionAt)), "TIME"};
    QCommandLineOption check{"check", QString::fromLatin1(CheckText(kTextOptionCheck))};

    void AddTo(QCommandLineParser& parser) const
    {
        parser.addOptions({help, version, preview, limit, testTo, resume, resendUnknown, signIn, doNotSend, allow,
                           bounces, dryRun, at, check});
        parser.addPositionalArgument("LISTFILE", QString::fromLatin1(LoadText(kTextArgumentList)), "[LISTFILE");
        parser.addPositionalArgument("RECIPIENTS", QString::fromLatin1(LoadText(kTextArgumentRecipients)),
                                     "[RECIPIENTS");
        parser.addPositionalArgument("MESSAGENAME", QString::fromLatin1(LoadText(kTextArgumentMessage)),
                                     "MESSAGENAME]]");
    }
};

// --preview, --limit, --test-to, --resume and --resend-unknown into `line`; false when one of them
// is wrong (line.error says how).
bool ReadRunOptions(const QCommandLineParser& parser, const COptions& options, CCommandLine& line)
{
    if (parser.isSet(options.preview)) {
        line.preview = true;
        line.previewFolder = Latin1(parser.value(options.preview));
        if (line.previewFolder.empty()) {
            line.error = LoadText(kTextUsage);
            return false;
        }
    }
    if (parser.isSet(options.limit)) {
        bool number = false;
        line.run.limit = parser.value(options.limit).toInt(&number);
        if (!number || line.run.limit <= 0) {
            line.error = LoadText(kTextBadLimit) + "\n" + LoadText(kTextUsage);
            return false;
        }
    }
    line.run.testTo = Latin1(parser.value(options.testTo));
    line.run.resume = Latin1(parser.value(options.resume));
    line.run.resendUnknown = parser.isSet(options.resendUnknown);
    if (parser.isSet(options.testTo) && line.run.testTo.empty()) {
        line.error = LoadText(kTextUsage);
        return false;
    }
    return true;
}

// --sign-in LISTFILE or --bounces LISTFILE: whether `option` is given (into `given`), its list
// file in `line`; neither takes tokens, nor a time.
bool ListFileOption(const QCommandLineParser& parser, const QCommandLineOption& option, const COptions& options,
                    bool& given, CCommandLine& line)
{
    if (!parser.isSet(option))
        return false;
    given = true;
    line.listName = Latin1(parser.value(option));
    if (line.listName.empty() || !parser.positionalArguments().isEmpty() || parser.isSet(options.at))
        line.error = LoadText(kTextUsage);
    return true;
}

// The three tokens, --at and --check into `line` (line.error when they do not fit together).
void ReadRun(const QCommandLineParser& parser, const COptions& options, CCommandLine& line)
{
    const QStringList tokens = parser.positionalArguments();
    std::string* fields[] = {&line.listName, &line.toText, &line.messageName};
    for (qsizetype i = 0; i < tokens.size() && i < 3; ++i)
        *fields[i] = Latin1(tokens[i]);
    if (parser.isSet(options.at)) {
        // Only a run waits: one named by its three tokens, or a journal to finish.
        const bool run = !line.preview && (!line.run.resume.empty() || (!line.toText.empty() && !line.messageName.empty()));
        if (!run)
            line.error = DesktopText(kTextAtNeedsRun) + "\n" + LoadText(kTextUsage);
        else if (std::string failure; !ParseStartTime(Latin1(parser.value(options.at)), SystemPlatform(),
                                                      line.run.startAt, failure))
            line.error = failure;
    }
    // --check takes the three tokens of a run and nothing that changes one.
    line.check = parser.isSet(options.check);
    if (line.check && (tokens.size() != 3 || line.preview || !line.run.resume.empty() || parser.isSet(options.at)))
        line.error = LoadText(kTextUsage);
}

} // namespace

CCommandLine CMailerApp::ParseArguments(int argc, char** argv)
{
    CCommandLine line;
    const QStringList arguments = ProgramArguments(argc, argv, line);
    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.setApplicationDescription(QString::fromLatin1(LoadText(kTextCommandLineAbout)));
    const COptions options;
    options.AddTo(parser);

    if (!parser.parse(arguments)) {
        line.error = parser.errorText().toStdString() + "\n" + LoadText(kTextUsage);
        return line;
    }
    if (parser.isSet(options.help)) {
        // Without an application object yet, the usage line has no program name of its own.
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("quillet"));
        line.help = text.toStdString() + LoadText(kTextHelpMore);
        return line;
    }
    if (parser.isSet(options.version)) {
        line.version = std::string("quillet ") + kQuilletVersion;
        return line;
    }
    if (!ReadRunOptions(parser, options, line))
        return line;
    if (ListFileOption(parser, options.signIn, options, line.signIn, line))
        return line;
    for (const QString& value : parser.values(options.doNotSend))
        line.doNotSend.push_back(Latin1(value));
    for (const QString& value : parser.values(options.allow))
        line.allow.push_back(Latin1(value));
    line.dryRun = parser.isSet(options.dryRun);
    if (ListFileOption(parser, options.bounces, options, line.bounces, line))
        return line;
    ReadRun(parser, options, line);
    return line;
}

int CMailerApp::InitInstance(int argc, char** argv)
{
    RegisterAppTexts();
    // The log's dates and times follow the user's locale; everything else stays in "C".
    std::setlocale(LC_TIME, "");
    const CCommandLine line = ParseArguments(argc, argv);
    if (!line.error.empty()) {
        PrintError(line.error);
        return kExitFailed;
    }
    if (!line.help.empty() || !line.version.empty()) {
        std::printf("%s\n", (line.help.empty() ? line.version : line.help).c_str());
        return kExitSent;
    }
    if (!line.doNotSend.empty() || !line.allow.empty()) {
        const int status = EditDoNotSendList(line);
        // Only the list was asked for, or the list could not be changed: no run.
        if (status != kExitSent || (line.listName.empty() && !line.bounces))
            return status;
    }
    if (line.bounces)
        return ScanBounces(line);
    if ((!HasDisplay() && !line.platformGiven) || line.preview || !line.run.resume.empty() || line.signIn || line.check)
        return RunWithoutWindow(line);
    return OpenWindow(argc, argv);
}

int CMailerApp::WithoutWindow(const std::function<int(CConsoleUserInterface&, CQtSettingsStore&)>& body)
{
    int argc = 1;
    char name[] = "quillet";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    CConsoleUserInterface ui;
    InstallLanguageLibrary(LanguageLibrary(), ExecutableFolder(), ui);
    CQtSettingsStore settings;
    return body(ui, settings);
}

int CMailerApp::RunWithoutWindow(const CCommandLine& line)
{
    return WithoutWindow([&](CConsoleUserInterface& ui, CQtSettingsStore& settings) {
        if (line.signIn)
            return SignIn(line, ui, settings);
        return line.run.resume.empty() ? Run(line, ui, settings) : Resume(line, ui, settings);
    });
}

int CMailerApp::SignIn(const CCommandLine& line, CConsoleUserInterface& ui, CQtSettingsStore& settings)
{
    CSendContext context(settings, ui);
    context.LoadList(line.listName);
    std::string failure;
    const CSignInApi* api = SignInApi(failure);
    const std::shared_ptr<CTokenKeeper> keeper = api ? api->makeKeeper() : nullptr;
    // A terminal without a display or a browser to hand: the code to enter on another device.
    const bool device = !HasDisplay() && !std::getenv("BROWSER");
    if (!api || !api->signIn(ReadOAuthSettings(settings), context.userName, *keeper, device,
                             [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }, failure,
                             {}, {})) {
        PrintError(failure);
        return kExitFailed;
    }
    std::printf("%s\n", FillText(kTextOAuthSignedIn, context.userName).c_str());
    return kExitSent;
}

namespace {

// Nobody is there to cancel a long wait: a run waits out an hour at most for a sending limit, and
// otherwise ends with a journal for --resume to finish when the limit allows.
constexpr std::int64_t kLongestWait = 60 * 60 * 1000;

} // namespace

int CMailerApp::Resume(const CCommandLine& line, CConsoleUserInterface& ui, CQtSettingsStore& settings)
{
    CSendContext context(settings, ui, ConsoleProgressFactory());
    context.longestWait = kLongestWait;
    return Finish(context.Resume(line.run));
}

int CMailerApp::Run(const CCommandLine& line, CConsoleUserInterface& ui, CQtSettingsStore& settings)
{
    if (line.toText.empty() || line.messageName.empty()) {
        PrintError(LoadText(line.toText.empty() && !line.messageName.empty() ? kTextEnterAddress : kTextNoDisplay));
        return kExitFailed;
    }
    CSendContext context(settings, ui, ConsoleProgressFactory());
    context.longestWait = kLongestWait;
    context.LoadList(line.listName);
    int index = context.FindByPrefix(line.messageName);
    if (index < 0)
        index = context.messageList.GetSize() > 0 ? 0 : -1;    // the first message stays selected
    if (line.check)
        return PrintCheck(context, index, line.toText, ui);
    if (line.preview) {
        const CSendResult result = context.Preview(index, line.toText, line.previewFolder);
        if (result.outcome == SendOutcome::Sent)
            std::printf("%s\n", result.text.c_str());
        return Finish(result);
    }
    if (!UnattendedCheckPasses(context, settings, index, line.toText, ui))
        return kExitFailed;
    return Finish(context.Send(index, line.toText, line.run));
}

int CMailerApp::EditDoNotSendList(const CCommandLine& line)
{
    CDoNotSendList list;
    std::string failure;
    const std::string path = DoNotSendPath();
    if (path.empty()) {
        PrintError(BounceText(kTextDoNotSendNoPath));
        return kExitFailed;
    }
    if (!list.Load(path, failure)) {
        PrintError(failure);
        return kExitFailed;
    }
    for (const std::string& warning : list.Warnings())
        PrintError(warning);
    int status = kExitSent;
    std::string said;
    for (const std::string& address : line.doNotSend) {
        if (!CDoNotSendList::AcceptableAddress(address)) {
            PrintError(BounceText(kTextDoNotSendBadAddress, address));
            status = kExitFailed;
        } else if (list.Add(address, BounceText(kTextDoNotSendReasonManual), std::time(nullptr))) {
            said += BounceText(kTextDoNotSendAdded, address, path) + "\n";
        } else {
            said += BounceText(kTextDoNotSendPresent, address) + "\n";
        }
    }
    for (const std::string& address : line.allow)
        said += BounceText(list.Remove(address) ? kTextDoNotSendRemoved : kTextDoNotSendAbsent, address, path) + "\n";
    if (status != kExitSent)
        return status;
    if (!list.Save(failure)) {
        PrintError(failure);
        return kExitFailed;
    }
    std::fputs(said.c_str(), stdout);
    return kExitSent;
}

int CMailerApp::Finish(const CSendResult& result)
{
    if (result.outcome == SendOutcome::Sent) {
        // A resumed run that found nothing left says so; a sent run says nothing, as always.
        if (result.skipped > 0)
            std::printf("%s\n", BounceText(kTextDoNotSendSummary, std::to_string(result.skipped)).c_str());
        else if (result.text != LoadText(kTextMessageSent) && result.journal.empty())
            PrintError(result.text);
        return kExitSent;
    }
    PrintError(result.text);
    // What happened, on a line of its own after the program's words, which scripts may match.
    if (!result.failure.detail.empty())
        PrintError(result.failure.detail);
    if (!result.journal.empty())
        PrintError(FillText(kTextJournalResumeHint, result.journal));
    return FailedStatus(result.temporary);
}

int CMailerApp::OpenWindow(int argc, char** argv)
{
    // The window's code and Qt's widgets live in a module of their own, so that a run without a
    // window never loads them: beside the executable in a build, in the program's library folder
    // once installed.
    const std::string folder = ExecutableFolder();
    std::string path = kWindowModuleName;
    for (const std::string& candidate : {folder + "/" + kWindowModuleName,
                                         folder + "/" QUILLET_PROVIDER_DIR "/" + kWindowModuleName}) {
        if (!folder.empty() && GetFileStatus(candidate).exists) {
            path = candidate;
            break;
        }
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using CWindowMain = int (*)(int, char**);
    const auto windowMain = module ? reinterpret_cast<CWindowMain>(dlsym(module, kWindowMainName)) : nullptr;
    if (!windowMain) {
        const char* cause = dlerror();
        PrintError(FillText(kTextNoWindowModule, cause ? cause : path));
        return kExitFailed;
    }
    // Never unloaded: Qt's own objects may outlive the call until the process ends.
    return windowMain(argc, argv);
}

int CMailerApp::ScanBounces(const CCommandLine& line)
{
    return WithoutWindow([&](CConsoleUserInterface& ui, CQtSettingsStore& settings) {
        CSendContext context(settings, ui);
        context.LoadList(line.listName);
        CBounceSummary summary;
        CFailure failure;
        // A failed scan's counts would read like a scan that found nothing: its failure alone.
        if (context.ScanBounces(line.dryRun, summary, failure)) {
            std::printf("%s\n", BounceSummaryText(summary, line.dryRun).c_str());
            return kExitSent;
        }
        PrintError(failure.text);
        if (!failure.detail.empty())
            PrintError(failure.detail);
        return FailedStatus(failure.temporary);
    });
}
