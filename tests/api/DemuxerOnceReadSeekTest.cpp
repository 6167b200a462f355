// A seek back on an input read once (a pipe's descriptor, a read function) is
// refused with one clear error, during next() and from deliver()'s function,
// and the run goes on from where it was: nothing is silently skipped or read
// twice.
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/PipeWriter.h"
#include "common/ScopedRegistry.h"

namespace {

using mpegsplit::Demuxer;

// Runs one recording through a Demuxer in four ways, pairing two inputs with two ways of taking
// samples, and asks for position zero part-way. SetUp loads the file's bytes, Open feeds them
// through a pipe or a lambda, and RunWithSeekBack gathers the payloads with any error the seek
// threw. The test compares these with a plain run over the path. The writer thread and the lambda
// both read m_bytes in place, so it must stay unchanged until the run is over.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Input { PipeDescriptor, ReadFunction };
enum class Taking { Next, Deliver };

struct SeekCase {
    Input input;
    Taking taking;
};

// The bytes of the run by stream, and the refusal the seek back met (empty
// when it was taken).
struct Outcome {
    std::map<int, std::string> bytes;
    std::optional<mpegsplit::Error> refusal;
};

// After the fifth sample, a seek back to the start.
constexpr int kSamplesBeforeSeek = 5;

class DemuxerOnceReadSeekTest : public ::testing::TestWithParam<SeekCase> {
protected:
    void SetUp() override
    {
        ::signal(SIGPIPE, SIG_IGN);
        m_path = std::string(MPEGSPLIT_SAMPLES_DIR) + "/dvd_ac3_mp2.vob";
        m_bytes = ReadFile(m_path);
        // ReadFile gives an empty string for a file it cannot open, so a missing sample stops the
        // test here.
        ASSERT_FALSE(m_bytes.empty());
    }
    void TearDown() override
    {
        // Only the pipe cases start the thread. Destroying a thread that is still joinable would
        // terminate the process.
        if (m_writer.joinable())
            m_writer.join();
    }

    Demuxer Open()
    {
        if (GetParam().input == Input::ReadFunction)
            return Demuxer::open([this, at = std::size_t{0}](std::span<std::byte> to) mutable {
                // The count left never wraps, since at stops at the size. For 20000 bytes and a
                // large enough span, the calls return 16384, 3616 and then 0.
                const std::size_t n = std::min({to.size(), m_bytes.size() - at, std::size_t{16384}});
                std::memcpy(to.data(), m_bytes.data() + at, n);
                at += n;
                return n;
            });
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        // A pipe holds a limited amount, so writing it all on this thread could block before
        // anything reads. The descriptor is captured by value because fds ends with this call.
        m_writer = std::thread([this, fd = fds[1]] {
            testkit::WriteInPieces(fd, m_bytes.data(), m_bytes.size());
            ::close(fd);
        });
        // The Demuxer reads its own duplicate, so the original can be closed at once.
        Demuxer d = Demuxer::open(fds[0]);
        ::close(fds[0]);
        return d;
    }

    Outcome RunWithSeekBack(Demuxer& d)
    {
        Outcome out;
        int cSamples = 0;
        auto take = [&](const mpegsplit::Sample& s) {
            out.bytes[s.stream].append(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
            // Equality, not >=, makes the seek happen once, after the fifth sample's bytes are
            // already stored.
            if (++cSamples == kSamplesBeforeSeek) {
                try {
                    d.seek(mpegsplit::Duration(0));
                } catch (const mpegsplit::Error& e) {
                    // Catching here keeps the exception from leaving the function given to
                    // deliver(), so the run can continue.
                    out.refusal = e;
                }
            }
            return true;
        };
        if (GetParam().taking == Taking::Deliver) {
            d.deliver(take);
        } else {
            while (auto s = d.next())
                take(*s);
        }
        return out;
    }

    ScopedRegistry m_registry;
    std::string m_path;
    std::string m_bytes;
    std::thread m_writer;
};

TEST_P(DemuxerOnceReadSeekTest, SeekBackIsRefusedAndTheRunGoesOn)
{
    std::map<int, std::string> expected;
    {
        Demuxer whole = Demuxer::open(m_path);
        while (auto s = whole.next())
            expected[s->stream].append(reinterpret_cast<const char*>(s->bytes.data()), s->bytes.size());
    }
    Demuxer d = Open();
    const Outcome out = RunWithSeekBack(d);
    ASSERT_TRUE(out.refusal) << "the seek back was taken";
    EXPECT_EQ(out.refusal->name(), "E_INVALIDARG");
    EXPECT_NE(out.refusal->message().find("cannot seek in an input read once"), std::string::npos)
        << out.refusal->what();
    ASSERT_EQ(out.bytes.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary payloads; the sizes
    // are reported instead.
    for (const auto& [stream, bytes] : expected)
        EXPECT_TRUE(out.bytes.at(stream) == bytes) << "stream " << stream << ": " << out.bytes.at(stream).size()
                                                   << " bytes, " << bytes.size() << " expected";
}

INSTANTIATE_TEST_SUITE_P(Inputs, DemuxerOnceReadSeekTest,
                         ::testing::Values(SeekCase{Input::PipeDescriptor, Taking::Next},
                                           SeekCase{Input::PipeDescriptor, Taking::Deliver},
                                           SeekCase{Input::ReadFunction, Taking::Next},
                                           SeekCase{Input::ReadFunction, Taking::Deliver}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) {
                             // Gives names such as PipeNext and ReadFunctionDeliver, which must be
                             // unique within the suite.
                             return std::string(info.param.input == Input::PipeDescriptor ? "Pipe" : "ReadFunction") +
                                    (info.param.taking == Taking::Next ? "Next" : "Deliver");
                         });

}  // namespace
