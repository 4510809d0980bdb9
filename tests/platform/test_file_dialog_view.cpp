// The open dialog as the user sees it (no test handler): each filter shown
// with its description exactly as the page gives it, and each filter showing
// the files its patterns name ("*.*" every file, also one without a dot).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"

namespace {

// The files a dialog lists in its folder now.
std::vector<std::string> ListedNow(QFileDialog *dialog)
{
    auto *model = dialog->findChild<QFileSystemModel *>();
    if (model == nullptr)
        return {};
    const QModelIndex folder = model->index(dialog->directory().absolutePath());
    std::vector<std::string> names;
    for (int row = 0; row < model->rowCount(folder); ++row)
        names.push_back(model->fileName(model->index(row, 0, folder)).toStdString());
    std::sort(names.begin(), names.end());
    return names;
}

// The files a dialog lists once it lists `expected`, or after a minute of
// handling events without it. The dialog's model reads the folder and
// applies a filter on a thread of Qt's own, in batches that come when they
// come: the test waits for the listing, never for a time.
std::vector<std::string> Listed(QFileDialog *dialog, const std::vector<std::string> &expected)
{
    (void)QTest::qWaitFor([&] { return ListedNow(dialog) == expected; }, 60000);
    return ListedNow(dialog);
}

TEST(FileDialogView, FiltersShowTheirDescriptionsAsGiven)
{
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "filedialog-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    for (const char *name : {"signed.crt", "signed.cer", "notes.txt", "noext"})
        if (std::FILE *f = std::fopen((folder + "/" + name).c_str(), "w"))
            std::fclose(f);
    const fs::path oldCwd = fs::current_path();
    fs::current_path(folder);

    // What each filter shows.
    const std::vector<std::string> kFirst{"signed.cer", "signed.crt"};
    const std::vector<std::string> kSecond{"noext", "notes.txt", "signed.cer", "signed.crt"};
    struct Seen {
        bool shown = false;
        std::vector<std::string> filters;
        std::vector<std::string> first, second;
    } seen;
    bool listFiles = true;
    auto lookAtDialog = [&seen, &listFiles, &kFirst, &kSecond] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        seen.shown = true;
        auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        if (types != nullptr) {
            for (int i = 0; i < types->count(); ++i)
                seen.filters.push_back(types->itemText(i).toStdString());
        }
        if (types != nullptr && listFiles) {
            seen.first = Listed(dialog, kFirst);
            // The second filter, chosen from the keyboard.
            QTest::keyClick(types, Qt::Key_Down);
            seen.second = Listed(dialog, kSecond);
        }
        dialog->reject();
    };
    QTimer::singleShot(0, lookAtDialog);
    CFileDialog open(TRUE, "crt", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST,
                     "Cert Files(*.crt;*.cer)|*.crt;*.cer|All Files (*.*)|*.*||");
    EXPECT_EQ(open.DoModal(), IDCANCEL);
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.filters, (std::vector<std::string>{"Cert Files(*.crt;*.cer)", "All Files (*.*)"}));
    EXPECT_EQ(seen.first, kFirst);
    EXPECT_EQ(seen.second, kSecond);

    // The save dialog's one filter.
    seen = {};
    listFiles = false;
    QTimer::singleShot(0, lookAtDialog);
    CFileDialog save(FALSE, "p15", ".\\Default.p15", 0x80E, "PKCS 15 Format (*.p15)|*.p15||");
    EXPECT_EQ(save.DoModal(), IDCANCEL);
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.filters, (std::vector<std::string>{"PKCS 15 Format (*.p15)"}));

    fs::current_path(oldCwd);
    fs::remove_all(folder);
}

}  // namespace
