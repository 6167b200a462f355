// What the mpegsplit command takes from beneath the public Demuxer: the pins'
// media types, the survey behind the stream ids, and an open that keeps a file
// whose streams all lack a pin.
#include "api/DemuxerInternals.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ScopedRegistry.h"
#include "host/CFileSource.h"
#include "mpegsplit/FilterSource.h"

namespace {

using mpegsplit::Demuxer;

std::string SamplePath(const char* name) { return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name; }

// The file source the command gives the library, loaded with one reference.
class LoadedSource {
public:
    explicit LoadedSource(const std::string& path)
    {
        HRESULT hr = S_OK;
        m_pSource = new CFileSource(L"File Source", &hr);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(m_pSource->Load(path.c_str()), S_OK);
    }
    ~LoadedSource() { m_pSource->Release(); }
    LoadedSource(const LoadedSource&) = delete;
    LoadedSource& operator=(const LoadedSource&) = delete;
    CFileSource* Get() const { return m_pSource; }

private:
    CFileSource* m_pSource = nullptr;
};

struct InternalsCase {
    const char* label;
    const char* file;
    bool bWithoutExtendedStreams;  // H.264 and AAC get no pin
    std::size_t cStreams;
    std::size_t cSurveyed;
};

void PrintTo(const InternalsCase& c, std::ostream* os) { *os << c.label; }

class DemuxerInternalsTest : public ::testing::TestWithParam<InternalsCase> {
protected:
    ScopedRegistry m_registry;
};

// Each stream's types are the ones its public description lists, in order, and
// its surveyed stream is the one its ids come from; streams without a pin are
// the surveyed ones no stream took.
TEST_P(DemuxerInternalsTest, TypesAndSurveyAgreeWithThePublicStreams)
{
    const InternalsCase& c = GetParam();
    if (c.bWithoutExtendedStreams)
        m_registry.SetSplitterValue("ExtendedStreams", 0);
    LoadedSource source(SamplePath(c.file));
    Demuxer d = mpegsplit::detail::OpenFilterSource(source.Get(), c.file, mpegsplit::OpenOptions(), true);
    ASSERT_EQ(d.streams().size(), c.cStreams);
    const StreamSurvey& survey = mpegsplit::detail::Survey(d);
    ASSERT_EQ(survey.streams.size(), c.cSurveyed);
    std::size_t cPinned = 0;
    for (const mpegsplit::Stream& s : d.streams()) {
        SCOPED_TRACE(s.name);
        const std::vector<CMediaType>& types = mpegsplit::detail::MediaTypes(d, s.index);
        ASSERT_EQ(types.size(), s.media_types.size());
        for (std::size_t i = 0; i < types.size(); ++i)
            EXPECT_EQ(types[i].cbFormat, s.media_types[i].format_block.size()) << i;
        const int surveyed = mpegsplit::detail::SurveyedStreamOf(d, s.index);
        ASSERT_GE(surveyed, 0);
        ASSERT_LT(static_cast<std::size_t>(surveyed), survey.streams.size());
        EXPECT_EQ(survey.streams[static_cast<std::size_t>(surveyed)].bStreamId, s.stream_id);
        ++cPinned;
    }
    EXPECT_EQ(d.undelivered_streams().size(), survey.streams.size() - cPinned);
    EXPECT_EQ(mpegsplit::detail::SurveyedStreamOf(d, static_cast<int>(c.cStreams)), -1);
    EXPECT_THROW(mpegsplit::detail::MediaTypes(d, static_cast<int>(c.cStreams)), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(Files, DemuxerInternalsTest,
                         ::testing::Values(InternalsCase{"Dvd", "dvd_ac3_mp2.vob", false, 3, 3},
                                           InternalsCase{"SystemStream", "mpeg1_sys.mpg", false, 2, 2},
                                           InternalsCase{"LpcmAndDtsWithoutPins", "dvd_lpcm_dts.vob", true, 1, 3},
                                           InternalsCase{"NoStreamWithAPin", "h264_aac_psm.mpg", true, 0, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// The public open refuses a file without a stream to deliver; the command's
// keeps it, so that what it holds can be named.
TEST_F(DemuxerInternalsTest, FileWithoutADeliverableStreamIsRefusedUnlessKept)
{
    m_registry.SetSplitterValue("ExtendedStreams", 0);
    LoadedSource source(SamplePath("h264_aac_psm.mpg"));
    try {
        mpegsplit::open_filter_source(source.Get(), "h264_aac_psm.mpg");
        FAIL() << "a file without a stream to deliver was opened";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "VFW_E_TYPE_NOT_ACCEPTED") << e.what();
    }
    LoadedSource again(SamplePath("h264_aac_psm.mpg"));
    Demuxer d = mpegsplit::detail::OpenFilterSource(again.Get(), "h264_aac_psm.mpg", mpegsplit::OpenOptions(), true);
    EXPECT_TRUE(d.streams().empty());
    ASSERT_EQ(d.undelivered_streams().size(), 2u);
    EXPECT_EQ(d.undelivered_streams()[0].codec, "h264");
}

}  // namespace
