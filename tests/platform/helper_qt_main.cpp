// The main routine of every test of the window layer and the wizard: a Qt application on the offscreen
// platform (unless QT_QPA_PLATFORM says otherwise), then the tests.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(__SANITIZE_THREAD__)
// Qt is not built for ThreadSanitizer: its painting hands work to pooled
// threads and synchronises them in code the checker cannot see. Accesses
// that Qt makes itself are left out; all of ours are still checked.
// Weak, so that a test file may give its own.
extern "C" __attribute__((weak)) const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace {

QtMessageHandler qtHandler = nullptr;

// The offscreen platform reports each window feature it lacks (raising a
// popup, grabbing the keyboard) when a test opens a list or a dialog: facts
// of the test platform, not faults of the program.
void LeaveOutOffscreenNotes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support ")))
        return;
    if (qtHandler != nullptr)
        qtHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// A runtime folder of the tests' own (mode 0700, as Qt requires), unless
// the environment gives one; removed at the end.
class RuntimeFolder {
public:
    RuntimeFolder()
    {
        if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
            return;
        std::string pattern = (std::filesystem::temp_directory_path() / "qt-tests-runtime-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        path_ = pattern;
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    RuntimeFolder(const RuntimeFolder &) = delete;
    RuntimeFolder &operator=(const RuntimeFolder &) = delete;

private:
    std::string path_;
};

}  // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    RuntimeFolder runtime;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qtHandler = qInstallMessageHandler(LeaveOutOffscreenNotes);
    int result = 0;
    {
        QApplication application(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
