#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "baseclasses/CAMThread.h"

namespace {

enum : DWORD { CMD_ECHO = 0, CMD_WORK = 1, CMD_EXIT = 2 };

// Echo replies param + 1000; WORK replies, then works in small units and tests for
// a command between units, as a reader thread does; EXIT replies and ends.
class CWorker : public CAMThread {
public:
    ~CWorker() override { Close(); }

    DWORD ThreadProc() override
    {
        DWORD cmd = GetRequest();
        for (;;) {
            const DWORD kind = cmd >= 1000 ? CMD_ECHO : cmd;
            if (kind == CMD_EXIT) {
                Reply(S_OK);
                return 7;
            }
            if (kind == CMD_ECHO) {
                Reply(cmd + 1000);
                cmd = GetRequest();
                continue;
            }
            Reply(S_OK);
            DWORD pending = 0;
            while (!CheckRequest(&pending)) {
                m_units.fetch_add(1);
                std::this_thread::yield();
            }
            m_seenByCheck.store(pending);
            // The command found by CheckRequest is still pending for GetRequest.
            cmd = GetRequest();
        }
    }

    HANDLE TakeHandle() { return InterlockedExchangePointer(&m_hThread, nullptr); }

    std::atomic<int> m_units{0};
    std::atomic<DWORD> m_seenByCheck{0xFFFFFFFFu};
};

TEST(CAMThreadTest, CommandsGetTheirRepliesAndExitEndsThread)
{
    CWorker w;
    EXPECT_FALSE(w.ThreadExists());
    EXPECT_EQ(w.CallWorker(CMD_ECHO), static_cast<DWORD>(E_FAIL));
    ASSERT_TRUE(w.Create());
    EXPECT_TRUE(w.ThreadExists());
    EXPECT_FALSE(w.Create());  // one thread only
    EXPECT_EQ(w.CallWorker(1005), 2005u);
    EXPECT_EQ(w.CallWorker(1006), 2006u);
    EXPECT_EQ(w.CallWorker(CMD_EXIT), static_cast<DWORD>(S_OK));
    w.Close();
    EXPECT_FALSE(w.ThreadExists());
    // A closed thread can be created again.
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.CallWorker(1001), 2001u);
    EXPECT_EQ(w.CallWorker(CMD_EXIT), static_cast<DWORD>(S_OK));
}

TEST(CAMThreadTest, CheckRequestDoesNotWaitAndLeavesCommandPending)
{
    CWorker w;
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.CallWorker(CMD_WORK), static_cast<DWORD>(S_OK));
    // The worker keeps working while no command is pending.
    while (w.m_units.load() < 100)
        std::this_thread::yield();
    // This command is found by CheckRequest and then answered after GetRequest.
    EXPECT_EQ(w.CallWorker(1042), 2042u);
    EXPECT_EQ(w.m_seenByCheck.load(), 1042u);
    EXPECT_EQ(w.CallWorker(CMD_EXIT), static_cast<DWORD>(S_OK));
}

TEST(CAMThreadTest, ConcurrentCallersEachGetTheirOwnReply)
{
    CWorker w;
    ASSERT_TRUE(w.Create());
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (DWORD c = 0; c < 3; ++c)
        callers.emplace_back([&, c] {
            for (DWORD i = 0; i < 200; ++i) {
                const DWORD param = 1000 + c * 1000 + i;
                if (w.CallWorker(param) != param + 1000)
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(w.CallWorker(CMD_EXIT), static_cast<DWORD>(S_OK));
}

TEST(CAMThreadTest, SubclassMayTakeHandleAndWaitItself)
{
    CWorker w;
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.CallWorker(CMD_EXIT), static_cast<DWORD>(S_OK));
    HANDLE h = w.TakeHandle();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(w.ThreadExists());
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(h);
    w.Close();  // nothing left to close
}

}  // namespace
