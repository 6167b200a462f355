// The Demuxer called back from its own callbacks, from another thread during a
// run, after a move, and with a Delivery outside the enum: each call works or is
// refused with an Error; none waits for ever, none touches freed memory.
//
// Every case runs on a thread of its own under a watchdog: a case that hangs
// fails and ends this test program instead of holding up the whole suite. The
// watchdog is no measure of speed: it only fires on a run that never ends.
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "common/ScopedRegistry.h"

namespace {

using mpegsplit::Delivery;
using mpegsplit::Demuxer;
using mpegsplit::Duration;
using mpegsplit::OpenOptions;
using mpegsplit::Sample;

std::string SamplePath(const char* name) { return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name; }

// The video of dvd_ac3_mp2.vob, every payload byte.
constexpr std::size_t kVideoBytes = 1048935;

// A flag one thread raises and others wait for.
class Latch {
public:
    void Raise()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRaised = true;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bRaised; });
    }
    // A hang guard's wait, not a measure of speed.
    bool WaitFor(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [this] { return m_bRaised; });
    }
    bool Raised()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bRaised;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bRaised = false;
};

// No stall time-out: a run that cannot end waits for ever, and the watchdog
// tells, rather than VFW_E_TIMEOUT half a minute later.
Demuxer Open(const OpenOptions& options, const char* file = "dvd_ac3_mp2.vob")
{
    OpenOptions o = options;
    o.stall_timeout = std::chrono::milliseconds(0);
    return Demuxer::open(SamplePath(file), o);
}

void ExpectWrongState(const std::function<void()>& call, const char* what)
{
    try {
        call();
        ADD_FAILURE() << what << " was accepted";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "VFW_E_WRONG_STATE") << what << ": " << e.what();
    }
}

// seek() from deliver()'s function: taken once the function returns; nothing of
// the old pass follows it, and the new pass delivers the whole video again.
void SeekFromTheSampleFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    d.select(0);
    long calls = 0;
    bool bSought = false;
    bool bFirstAfterIsDiscontinuity = false;
    long afterSeek = 0;
    std::size_t bytesAfter = 0;
    d.deliver([&](const Sample& s) {
        if (bSought) {
            if (afterSeek++ == 0)
                bFirstAfterIsDiscontinuity = s.discontinuity;
            bytesAfter += s.bytes.size();
        } else if (++calls == 50) {
            d.seek(Duration(0));
            bSought = true;
        }
        return true;
    });
    EXPECT_TRUE(bSought);
    EXPECT_TRUE(bFirstAfterIsDiscontinuity);
    EXPECT_EQ(bytesAfter, kVideoBytes);
}

// A seek refused from deliver()'s function is refused at once, in the function.
void RefusedSeekFromTheSampleFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    ASSERT_TRUE(d.duration().has_value());
    const Duration end = *d.duration();
    std::string refusal;
    long calls = 0;
    d.deliver([&](const Sample&) {
        if (++calls == 3) {
            try {
                d.seek(end);
            } catch (const mpegsplit::Error& e) {
                refusal = e.name();
            }
        }
        return true;
    });
    EXPECT_EQ(refusal, "E_INVALIDARG");
    EXPECT_GT(calls, 3) << "the run went on after the refused seek";
}

// stop() from deliver()'s function: no call after it, and the run ends.
void StopFromTheSampleFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    long calls = 0;
    long afterStop = 0;
    bool bStopped = false;
    d.deliver([&](const Sample&) {
        if (bStopped) {
            ++afterStop;
        } else if (++calls == 5) {
            d.stop();
            bStopped = true;
        }
        return true;
    });
    EXPECT_TRUE(bStopped);
    EXPECT_EQ(afterStop, 0) << "called after stop()";
    EXPECT_FALSE(d.next().has_value());
}

// The Demuxer's end from deliver()'s function: the run ends when the function
// returns, with no call after it.
void DestroyFromTheSampleFunction(const OpenOptions& options)
{
    auto d = std::make_unique<Demuxer>(Open(options));
    long calls = 0;
    long afterEnd = 0;
    Demuxer* p = d.get();
    p->deliver([&](const Sample&) {
        if (!d)
            ++afterEnd;
        else if (++calls == 5)
            d.reset();
        return true;
    });
    EXPECT_FALSE(d);
    EXPECT_EQ(afterEnd, 0) << "called after the Demuxer's end";
}

// Calls that would start another run inside the run are refused, in the function.
void RunningCallsFromTheSampleFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    long calls = 0;
    d.deliver([&](const Sample&) {
        if (++calls == 2) {
            ExpectWrongState([&] { d.next(); }, "next()");
            EXPECT_FALSE(d.try_next().has_value());
            ExpectWrongState([&] { d.run([](const Sample&) { return true; }); }, "run()");
            ExpectWrongState([&] { d.deliver([](const Sample&) { return true; }); }, "deliver()");
            ExpectWrongState([&] { d.select(0); }, "select()");
            ExpectWrongState([&] { d.select_all(); }, "select_all()");
            d.release();
            EXPECT_TRUE(d.duration().has_value());
        }
        return true;
    });
    EXPECT_GT(calls, 2);
}

void DestroyFromTheRunFunction(const OpenOptions& options)
{
    auto d = std::make_unique<Demuxer>(Open(options));
    long calls = 0;
    Demuxer* p = d.get();
    p->run([&](const Sample& s) {
        ++calls;
        EXPECT_FALSE(s.bytes.empty());
        d.reset();
        return true;
    });
    EXPECT_EQ(calls, 1);
}

// A Demuxer moved over from run()'s function: the old run ends, the new
// Demuxer is whole.
void MoveOverFromTheRunFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    long calls = 0;
    d.run([&](const Sample&) {
        ++calls;
        d = Open(options, "mpeg1_sys.mpg");
        return true;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.streams().size(), 2u);
    EXPECT_TRUE(d.next().has_value());
}

void SeekFromTheRunFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    d.select(0);
    long calls = 0;
    std::size_t bytesAfter = 0;
    bool bSought = false;
    d.run([&](const Sample& s) {
        if (bSought)
            bytesAfter += s.bytes.size();
        else if (++calls == 50) {
            d.seek(Duration(0));
            bSought = true;
        }
        return true;
    });
    EXPECT_EQ(bytesAfter, kVideoBytes);
}

void StopFromTheRunFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    long calls = 0;
    d.run([&](const Sample&) {
        if (++calls == 5)
            d.stop();
        return true;
    });
    EXPECT_EQ(calls, 5);
    EXPECT_FALSE(d.next().has_value());
}

// next() or run() inside run()'s function would take samples behind its back.
void NextFromTheRunFunction(const OpenOptions& options)
{
    Demuxer d = Open(options);
    long calls = 0;
    d.run([&](const Sample&) {
        if (++calls == 2) {
            ExpectWrongState([&] { d.next(); }, "next()");
            ExpectWrongState([&] { d.run([](const Sample&) { return true; }); }, "run()");
            return false;
        }
        return true;
    });
    EXPECT_EQ(calls, 2);
}

// on_tick acts while the splitter's thread waits in on_sample: every sample
// waits until on_tick has been called, so the run cannot end before it. The
// samples whose call starts after the act are counted.
void DeliverHeldUntilTheTick(Demuxer& d, long* pAfter, const std::function<void()>& act)
{
    Latch ticked;
    Latch acted;
    d.deliver(
        [&](const Sample&) {
            if (acted.Raised())
                ++*pAfter;
            ticked.Wait();
            return true;
        },
        [&] {
            ticked.Raise();
            act();
            acted.Raise();
            return true;
        });
}

void StopFromTheTick(const OpenOptions& options)
{
    Demuxer d = Open(options);
    long after = 0;
    DeliverHeldUntilTheTick(d, &after, [&] { d.stop(); });
    EXPECT_EQ(after, 0) << "called after stop()";
    EXPECT_FALSE(d.next().has_value());
}

// seek() from on_tick: the new pass, from its discontinuity on, is the whole video.
void SeekFromTheTick(const OpenOptions& options)
{
    Demuxer d = Open(options);
    d.select(0);
    Latch ticked;
    long discontinuities = 0;
    std::size_t bytesAfter = 0;
    d.deliver(
        [&](const Sample& s) {
            ticked.Wait();
            discontinuities += s.discontinuity ? 1 : 0;
            if (discontinuities == 2)
                bytesAfter += s.bytes.size();
            return true;
        },
        [&] {
            if (!ticked.Raised()) {
                ticked.Raise();
                d.seek(Duration(0));
            }
            return true;
        });
    EXPECT_EQ(discontinuities, 2);
    EXPECT_EQ(bytesAfter, kVideoBytes);
}

void DestroyFromTheTick(const OpenOptions& options)
{
    auto d = std::make_unique<Demuxer>(Open(options));
    long after = 0;
    Demuxer* p = d.get();
    DeliverHeldUntilTheTick(*p, &after, [&] { d.reset(); });
    EXPECT_EQ(after, 0) << "called after the Demuxer's end";
}

// stop() from another thread while deliver() runs: the run ends, no call
// starts after stop() has returned.
void StopFromAnotherThreadDuringDeliver(const OpenOptions& options)
{
    Demuxer d = Open(options);
    Latch started;
    Latch stopped;
    long calls = 0;
    long afterStop = 0;
    std::thread other([&] {
        started.Wait();
        d.stop();
        stopped.Raise();
    });
    d.deliver([&](const Sample&) {
        if (stopped.Raised())
            ++afterStop;
        if (++calls == 1) {
            started.Raise();
            stopped.Wait();
        }
        return true;
    });
    other.join();
    EXPECT_EQ(afterStop, 0) << "called after stop() returned";
    EXPECT_FALSE(d.next().has_value());
}

// Another thread's call other than stop() during a run is refused.
void SeekFromAnotherThreadDuringDeliver(const OpenOptions& options)
{
    Demuxer d = Open(options);
    Latch started;
    Latch tried;
    std::thread other([&] {
        started.Wait();
        ExpectWrongState([&] { d.seek(Duration(0)); }, "seek() from another thread");
        tried.Raise();
    });
    long calls = 0;
    d.deliver([&](const Sample&) {
        if (++calls == 1) {
            started.Raise();
            tried.Wait();
        }
        return true;
    });
    other.join();
    EXPECT_GT(calls, 1);
}

void MovedFromObject(const OpenOptions& options)
{
    Demuxer a = Open(options);
    Demuxer b = std::move(a);
    ExpectWrongState([&] { a.streams(); }, "streams()");
    ExpectWrongState([&] { a.container(); }, "container()");
    ExpectWrongState([&] { a.file_size(); }, "file_size()");
    ExpectWrongState([&] { a.duration(); }, "duration()");
    ExpectWrongState([&] { a.events(); }, "events()");
    ExpectWrongState([&] { a.bytes_read(); }, "bytes_read()");
    ExpectWrongState([&] { a.select(0); }, "select()");
    ExpectWrongState([&] { a.select_all(); }, "select_all()");
    ExpectWrongState([&] { a.next(); }, "next()");
    ExpectWrongState([&] { a.seek(Duration(0)); }, "seek()");
    ExpectWrongState([&] { a.run([](const Sample&) { return true; }); }, "run()");
    ExpectWrongState([&] { a.deliver([](const Sample&) { return true; }); }, "deliver()");
    const auto r = a.try_next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name(), "VFW_E_WRONG_STATE");
    a.release();
    a.stop();
    EXPECT_TRUE(b.next().has_value()) << "the Demuxer moved to";
    a = std::move(b);
    EXPECT_TRUE(a.next().has_value()) << "the Demuxer moved back";
}

void DeliveryOutsideTheEnum(const OpenOptions& options)
{
    Demuxer d = Open(options);
    for (const int n : {7, -1, 2}) {
        SCOPED_TRACE(n);
        const auto delivery = static_cast<Delivery>(n);
        try {
            d.select(0, delivery);
            ADD_FAILURE() << "select() took it";
        } catch (const mpegsplit::Error& e) {
            EXPECT_EQ(e.name(), "E_INVALIDARG") << e.what();
        }
        try {
            d.select_all(delivery);
            ADD_FAILURE() << "select_all() took it";
        } catch (const mpegsplit::Error& e) {
            EXPECT_EQ(e.name(), "E_INVALIDARG") << e.what();
        }
    }
    EXPECT_TRUE(d.next().has_value()) << "nothing was chosen";
}

struct MisuseCase {
    const char* label;
    bool bStreamThreads;
    void (*body)(const OpenOptions&);
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.label; }

class DemuxerMisuseTest : public ::testing::TestWithParam<MisuseCase> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(DemuxerMisuseTest, WorksOrIsRefusedWithoutHangOrCrash)
{
    OpenOptions options;
    options.stream_threads = GetParam().bStreamThreads;
    Latch done;
    std::thread run([&] {
        try {
            GetParam().body(options);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw: " << e.what();
        }
        done.Raise();
    });
    // A hang guard only: a case that works ends long before this. A hung case
    // cannot be joined, so the program ends with the failure.
    if (!done.WaitFor(std::chrono::seconds(120))) {
        std::fprintf(stderr, "%s: hung (no end after 120 s)\n", GetParam().label);
        std::fflush(stderr);
        std::_Exit(1);
    }
    run.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemuxerMisuseTest,
    ::testing::Values(
        MisuseCase{"SeekFromTheSampleFunction", false, SeekFromTheSampleFunction},
        MisuseCase{"SeekFromTheSampleFunctionOnStreamThreads", true, SeekFromTheSampleFunction},
        MisuseCase{"RefusedSeekFromTheSampleFunction", false, RefusedSeekFromTheSampleFunction},
        MisuseCase{"RefusedSeekFromTheSampleFunctionOnStreamThreads", true, RefusedSeekFromTheSampleFunction},
        MisuseCase{"StopFromTheSampleFunction", false, StopFromTheSampleFunction},
        MisuseCase{"StopFromTheSampleFunctionOnStreamThreads", true, StopFromTheSampleFunction},
        MisuseCase{"DestroyFromTheSampleFunction", false, DestroyFromTheSampleFunction},
        MisuseCase{"DestroyFromTheSampleFunctionOnStreamThreads", true, DestroyFromTheSampleFunction},
        MisuseCase{"RunningCallsFromTheSampleFunction", false, RunningCallsFromTheSampleFunction},
        MisuseCase{"RunningCallsFromTheSampleFunctionOnStreamThreads", true, RunningCallsFromTheSampleFunction},
        MisuseCase{"DestroyFromTheRunFunction", false, DestroyFromTheRunFunction},
        MisuseCase{"MoveOverFromTheRunFunction", false, MoveOverFromTheRunFunction},
        MisuseCase{"SeekFromTheRunFunction", false, SeekFromTheRunFunction},
        MisuseCase{"StopFromTheRunFunction", false, StopFromTheRunFunction},
        MisuseCase{"NextFromTheRunFunction", false, NextFromTheRunFunction},
        MisuseCase{"StopFromTheTick", false, StopFromTheTick},
        MisuseCase{"StopFromTheTickOnStreamThreads", true, StopFromTheTick},
        MisuseCase{"SeekFromTheTick", false, SeekFromTheTick},
        MisuseCase{"SeekFromTheTickOnStreamThreads", true, SeekFromTheTick},
        MisuseCase{"DestroyFromTheTick", false, DestroyFromTheTick},
        MisuseCase{"DestroyFromTheTickOnStreamThreads", true, DestroyFromTheTick},
        MisuseCase{"StopFromAnotherThreadDuringDeliver", false, StopFromAnotherThreadDuringDeliver},
        MisuseCase{"StopFromAnotherThreadDuringDeliverOnStreamThreads", true, StopFromAnotherThreadDuringDeliver},
        MisuseCase{"SeekFromAnotherThreadDuringDeliver", false, SeekFromAnotherThreadDuringDeliver},
        MisuseCase{"MovedFromObject", false, MovedFromObject},
        MisuseCase{"DeliveryOutsideTheEnum", false, DeliveryOutsideTheEnum}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
