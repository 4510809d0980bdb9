// SendMessage and PostMessage: the handler runs on the window's thread, a
// sender on another thread waits for it, a window that is gone gets nothing.
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

    // Pumps until `done` or a timeout.
    static bool PumpUntil(const std::atomic<bool> &done)
    {
        for (int i = 0; i < 5000 && !done; ++i) {
            platform::test::Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done;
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
    std::atomic<bool> started{false}, returned{false};
    LRESULT results[3] = {};
    std::thread worker([&] {
        started = true;
        for (int i = 0; i < 3; ++i)
            results[i] = SendMessage(target, kPing, WPARAM(i + 1), 10);
        returned = true;
    });
    while (!started)
        std::this_thread::yield();
    // Nothing is handled while this thread does not run its event loop, and
    // the sender does not go on meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    std::atomic<bool> started{false}, returned{false};
    LRESULT result = -5;
    std::thread worker([&] {
        started = true;
        result = SendMessage(target, kDone, 0, 0);
        returned = true;
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The window goes before the message is delivered.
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

}  // namespace
