// The job page: copies the inputs of the earlier pages into the job record
// and the path buffers, runs the chosen job on a worker thread while its
// progress bar moves, and shows the job's report or its error message.
#pragma once

#include <cstddef>

#include "platform.h"

struct CertJobRecord;

// Shown in the place of "Please wait..." while closing waits for the job.
inline constexpr const char *kJobClosingText = "Closing when the job has finished...";

// Shown in the summary box when the worker thread cannot be started.
inline constexpr const char *kJobThreadFailedText =
    "Error starting the job: the worker thread could not be created.\r\n"
    "Nothing was written. Go back and try again.";

class CCreateGen : public CPropertyPage {
public:
    CCreateGen();
    ~CCreateGen() override;

    const CRuntimeClass *GetRuntimeClass() const override;
    const MessageMap *GetMessageMap() const override;
    void DoDataExchange(CDataExchange *dx) override;
    BOOL OnSetActive() override;
    // Closing the wizard while a job runs waits for the job to end, the
    // windows staying responsive meanwhile, so that no file is left half
    // made and no notification is lost. Meanwhile the page says so, under
    // the busy cursor.
    BOOL OnQueryCancel() override;

    // The file name of the file-name page at `index` of the sheet's page list,
    // into `destination` (`size` bytes with the terminating zero). A name that
    // does not fit leaves the destination empty rather than naming another file.
    void CopyFileName(int index, char *destination, std::size_t size);
    template <std::size_t N>
    void CopyFileName(int index, char (&destination)[N])
    {
        CopyFileName(index, destination, N);
    }
    // Zeroes the job record, then fills it from the distinguished-name page at
    // `index`: the subject texts (each cut to its field), the two-letter
    // country code, and the validity from 00:00:00 local time on the start
    // date to 23:59:59 local time on the end date.
    void CopyDistinguishedName(int index, CertJobRecord *job);

    // Whether a worker thread of this page is still running (any thread).
    static bool JobRunning();

    CStatic m_pleaseWait;
    CEdit m_summary;
    CProgressCtrl m_progress;

protected:
    void OnPaint();
    void OnHelp();
    LRESULT OnStartJob(WPARAM wParam, LPARAM lParam);
    LRESULT OnJobDone(WPARAM wParam, LPARAM lParam);
    LRESULT OnJobProgress(WPARAM wParam, LPARAM lParam);

private:
    // Replaces the whole text of the summary box.
    void ShowSummary(const char *text);
    // Handles messages until no worker thread runs.
    static void WaitForJob();
    // The status line over the progress bar tells that the wizard closes
    // once the job has ended.
    void ShowClosing();

    bool m_closing = false;   // Cancel is waiting for the job to end
};
