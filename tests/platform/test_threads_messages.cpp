// SendMessage and PostMessage: the handler runs on the window's thread, a
// sender on another thread waits for it, a window that is gone gets nothing.
// The test latch holds new threads until every closed latch has opened.
// Each moment these tests look at is a condition they wait for (a message
// in the queue, a thread at the latch), never a time.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform.h"
#include "test_seam.h"

namespace {

constexpr UINT kPing = WM_USER + 3;
constexpr UINT kDone = WM_USER + 2;

class Receiver : public CWnd {
public:
    std::vector<std::pair<UINT, WPARAM>> received;
    std::thread::id handlerThread;

    explicit Receiver(CWnd *parent) { EXPECT_TRUE(Create("STATIC", "", 0, CRect(0, 0, 4, 4), parent, 7)); }

    const MessageMap *GetMessageMap() const override
    {
        static const MessageMap map{CWnd::GetMessageMap(),
                                    {MapMessage(kPing, &Receiver::OnPing), MapMessage(kDone, &Receiver::OnDone)}};
        return &map;
    }

private:
    LRESULT OnPing(WPARAM w, LPARAM l)
    {
        handlerThread = std::this_thread::get_id();
        received.emplace_back(kPing, w);
        return LRESULT(w) + l;
    }
    LRESULT OnDone(WPARAM w, LPARAM)
    {
        handlerThread = std::this_thread::get_id();
        received.emplace_back(kDone, w);
        return 77;
    }
};

class Messages : public ::testing::Test {
protected:
    CPropertySheet host_{"host"};
    void SetUp() override { ASSERT_TRUE(host_.Create()); }
    void TearDown() override { host_.DestroyWindow(); }

    // Handles events until `done`; false when it has not come in a minute.
    static bool PumpUntil(const std::atomic<bool> &done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done && std::chrono::steady_clock::now() < end) {
            platform::test::Pump();
            std::this_thread::yield();
        }
        return done;
    }
    // Waits, handling no events, until `count` messages wait in the queue
    // for this thread; false when they have not come in a minute.
    static bool QueuedUntil(int count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (platform::test::QueuedMessages() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return platform::test::QueuedMessages() >= count;
    }
};

TEST_F(Messages, SendOnTheOwningThreadRunsTheHandlerAtOnce)
{
    Receiver r(&host_);
    EXPECT_EQ(SendMessage(r.m_hWnd, kPing, 5, 6), 11);
    ASSERT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.handlerThread, std::this_thread::get_id());
    EXPECT_EQ(SendMessage(nullptr, kPing, 1, 1), 0);
}

TEST_F(Messages, SendFromAnotherThreadWaitsForTheHandler)
{
    Receiver r(&host_);
    const HWND target = r.m_hWnd;
    platform::test::Pump();
    ASSERT_EQ(platform::test::QueuedMessages(), 0);
    std::atomic<bool> returned{false};
    LRESULT results[3] = {};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            results[i] = SendMessage(target, kPing, WPARAM(i + 1), 10);
        returned = true;
    });
    // The first message waits in the queue: nothing is handled while this
    // thread does not run its event loop, and the sender does not go on.
    ASSERT_TRUE(QueuedUntil(1));
    EXPECT_EQ(platform::test::QueuedMessages(), 1);
    EXPECT_FALSE(returned);
    EXPECT_TRUE(r.received.empty());
    ASSERT_TRUE(PumpUntil(returned));
    worker.join();
    EXPECT_EQ(results[0], 11);
    EXPECT_EQ(results[1], 12);
    EXPECT_EQ(results[2], 13);
    // Handled on this thread, in the order sent.
    ASSERT_EQ(r.received.size(), 3u);
    EXPECT_EQ(r.received[0].second, 1u);
    EXPECT_EQ(r.received[2].second, 3u);
    EXPECT_EQ(r.handlerThread, std::this_thread::get_id());
}

TEST_F(Messages, SendToAWindowDestroyedMeanwhileDeliversNothing)
{
    auto r = std::make_unique<Receiver>(&host_);
    const HWND target = r->m_hWnd;
    platform::test::Pump();
    ASSERT_EQ(platform::test::QueuedMessages(), 0);
    std::atomic<bool> returned{false};
    LRESULT result = -5;
    std::thread worker([&] {
        result = SendMessage(target, kDone, 0, 0);
        returned = true;
    });
    // The window goes while the message waits in the queue.
    ASSERT_TRUE(QueuedUntil(1));
    std::vector<std::pair<UINT, WPARAM>> *log = &r->received;
    r->DestroyWindow();
    EXPECT_TRUE(log->empty());
    ASSERT_TRUE(PumpUntil(returned));
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(r->received.empty());
    EXPECT_EQ(CWnd::FromHandle(target), nullptr);

    // A window that is already gone: the sender returns 0 at once.
    std::atomic<bool> second{false};
    LRESULT again = -5;
    std::thread late([&] {
        again = SendMessage(target, kDone, 0, 0);
        second = true;
    });
    late.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(again, 0);
}

TEST_F(Messages, PostMessageQueues)
{
    Receiver r(&host_);
    EXPECT_TRUE(PostMessage(r.m_hWnd, kPing, 1, 0));
    EXPECT_TRUE(r.m_hWnd != nullptr && r.PostMessage(kPing, 2, 0));
    EXPECT_TRUE(r.received.empty());   // not before the queue is served
    std::thread worker([&] { EXPECT_TRUE(PostMessage(r.m_hWnd, kPing, 3, 0)); });
    worker.join();
    platform::test::Pump();
    ASSERT_EQ(r.received.size(), 3u);
    EXPECT_EQ(r.received[0].second, 1u);
    EXPECT_EQ(r.received[1].second, 2u);
    EXPECT_EQ(r.received[2].second, 3u);

    // To no window: FALSE. To a window destroyed before delivery: dropped.
    EXPECT_FALSE(PostMessage(nullptr, kPing, 1, 0));
    auto gone = std::make_unique<Receiver>(&host_);
    const HWND handle = gone->m_hWnd;
    EXPECT_TRUE(PostMessage(handle, kPing, 9, 0));
    gone.reset();
    platform::test::Pump();
    EXPECT_FALSE(PostMessage(handle, kPing, 1, 0));
}

std::atomic<int> routinesRun{0};

DWORD CountRun(LPVOID)
{
    routinesRun.fetch_add(1);
    return 0;
}

// A thread started while a latch is closed runs nothing of its routine until
// every closed latch has opened (by Open or by its end); meanwhile waiting
// for the threads fails at once instead of waiting out its time. With every
// latch open a thread runs at once.
TEST(ThreadLatch, HoldsNewThreadsUntilEveryLatchOpens)
{
    using platform::test::ThreadLatch;
    routinesRun = 0;
    auto second = std::make_unique<ThreadLatch>();
    {
        ThreadLatch first;
        for (int i = 0; i < 2; ++i) {
            const HANDLE h = CreateThread(nullptr, 0, CountRun, nullptr, 0, nullptr);
            ASSERT_NE(h, nullptr);
            CloseHandle(h);
        }
        ASSERT_TRUE(ThreadLatch::WaitUntilHeld(2));
        EXPECT_EQ(platform::test::RunningThreads(), 2);
        QElapsedTimer waited;
        waited.start();
        EXPECT_FALSE(platform::test::WaitForThreads(120000));
        EXPECT_LT(waited.elapsed(), 120000) << "waited out its time for held threads";
        first.Open();
        EXPECT_EQ(ThreadLatch::Held(), 2) << "the second latch still holds them";
        EXPECT_EQ(routinesRun, 0);
    }
    EXPECT_EQ(ThreadLatch::Held(), 2);
    second.reset();
    ASSERT_TRUE(platform::test::WaitForThreads());
    EXPECT_EQ(routinesRun, 2);
    EXPECT_EQ(ThreadLatch::Held(), 0);

    const HANDLE h = CreateThread(nullptr, 0, CountRun, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    CloseHandle(h);
    ASSERT_TRUE(platform::test::WaitForThreads());
    EXPECT_EQ(routinesRun, 3);
}

}  // namespace
