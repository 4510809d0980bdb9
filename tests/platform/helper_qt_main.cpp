// The main routine of every test of the window layer and the wizard: a Qt application on the offscreen
// platform (unless QT_QPA_PLATFORM says otherwise), then the tests.
#include <QApplication>

#include <gtest/gtest.h>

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

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
