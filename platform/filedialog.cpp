// The open and save file dialogs on Qt's file dialog.
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QFileInfo>

#include "app.h"
#include "filedialog.h"
#include "internal.h"


// The arguments are stored as given; nothing is checked until DoModal.
CFileDialog::CFileDialog(BOOL openFileDialog, LPCTSTR defaultExt, LPCTSTR fileName, DWORD flags, LPCTSTR filter,
                         CWnd *parent)
    : m_bOpenFileDialog(openFileDialog), m_defaultExt(defaultExt), m_initialName(fileName), m_flags(flags),
      m_filter(filter), m_pParentWnd(parent)
{
}

namespace {

// "Desc|*.a;*.b|Desc2|*.*||" -> Qt's {"Desc (*.a *.b)", "Desc2 (*)"}. The
// dialog, told to hide the patterns, shows what stands before the last
// parenthesis: each description exactly as given. "*.*" is every file, also
// one without a dot.
QStringList QtFilters(const std::string &filter)
{
    // For "Text|*.txt;*.log|All|*.*||" the split gives Text, "*.txt;*.log", All, "*.*", "", "",
    // and the result is "Text (*.txt *.log)" and "All (*)".
    QStringList parts = platform::ToQt(filter).split('|');
    QStringList entries;
    // Parts are taken as description and pattern pairs; a lone trailing part with no pattern is
    // dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        // The empty pair made by the closing "||" ends the list.
        if (parts[i].isEmpty() && parts[i + 1].isEmpty())
            break;
        QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
        for (QString &pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QStringLiteral("*.*"))
                pattern = QStringLiteral("*");
        }
        entries << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(' '));
    }
    return entries;
}

}  // namespace

INT_PTR CFileDialog::DoModal()
{
    // Without a parent the main window owns the dialog; if that is null too, the call carries a
    // null owner.
    CWnd *owner = m_pParentWnd != nullptr ? m_pParentWnd : AfxGetMainWnd();
    platform::test::FileDialogCall call{m_bOpenFileDialog != FALSE, m_defaultExt.str(), m_initialName.str(), m_flags,
                                        m_filter.str(), owner != nullptr ? owner->m_hWnd : nullptr};
    // An installed test handler answers in place of the Qt dialog, and its path is kept only for
    // IDOK.
    if (platform::FileDialogHandler()) {
        platform::test::FileDialogAnswer answer = platform::FileDialogHandler()(call);
        if (answer.result == IDOK)
            path_ = answer.path;
        return answer.result;
    }
    QWidget *parent = nullptr;
    // The owner's widget, when the window is known, parents the dialog so it opens over that
    // window.
    if (platform::WindowRecord *record = platform::FindRecord(call.owner))
        parent = record->widget;
    QFileDialog dialog(parent);
    // The layer's own dialog on every desktop, so that the filters read as given.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setAcceptMode(m_bOpenFileDialog ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // Only an open dialog with OFN_FILEMUSTEXIST insists on an existing file; a save dialog takes
    // any name.
    dialog.setFileMode(m_bOpenFileDialog ? ((m_flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile
                                                                            : QFileDialog::AnyFile)
                                         : QFileDialog::AnyFile);
    // Qt asks before overwriting unless told not to, so the question stays only when
    // OFN_OVERWRITEPROMPT is set.
    if (!(m_flags & OFN_OVERWRITEPROMPT))
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (!m_filter.IsEmpty())
        dialog.setNameFilters(QtFilters(m_filter.str()));
    if (!m_defaultExt.IsEmpty())
        dialog.setDefaultSuffix(platform::ToQt(m_defaultExt.str()));
    // The initial name may be relative and use backslashes: "data\\a.txt" opens the current
    // folder's data subfolder with a.txt selected.
    if (!m_initialName.IsEmpty()) {
        QString name = platform::ToQt(m_initialName.str());
        name.replace('\\', '/');
        QFileInfo info(QDir::current(), name);
        dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.fileName());
    } else {
        dialog.setDirectory(QDir::current());
    }
    for (;;) {
        // Closing the dialog, or accepting with nothing selected, counts as cancel and leaves
        // path_ as it was.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return IDCANCEL;
        const QString chosen = dialog.selectedFiles().first();
        // The folder must exist: a name typed into a missing folder is not taken.
        if ((m_flags & OFN_PATHMUSTEXIST) && !QFileInfo(chosen).absoluteDir().exists()) {
            QMessageBox::warning(&dialog, dialog.windowTitle(),
                                 QStringLiteral("The folder of %1 does not exist.").arg(chosen));
            // The dialog is shown again with its state kept, so the user can correct the name.
            continue;
        }
        path_ = platform::FromQt(QDir::toNativeSeparators(chosen));
        return IDOK;
    }
}

CString CFileDialog::GetFileName() const
{
    std::string path = path_.str();
    // Both separators count, so "C:\\a\\b.txt" and "/a/b.txt" both give b.txt; a path with neither
    // is returned whole.
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path_ : CString(path.substr(slash + 1));
}

CString CFileDialog::GetFileExt() const
{
    std::string name = GetFileName().str();
    // Only the file name is searched, so a dot in a folder name does not count; "notes" gives an
    // empty extension and "a.tar.gz" gives "gz".
    std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? CString() : CString(name.substr(dot + 1));
}
