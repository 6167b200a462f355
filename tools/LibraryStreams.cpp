/*
 * Turns the Demuxer's stream list into the tables the command prints from. TakeStreams goes over
 * the streams twice: the first pass fills types, survey and pinStreams, and the second builds the
 * pins with pointers into types and survey. Neither vector may grow once the second pass has
 * begun, or the pointers would dangle.
 */
#include "tools/LibraryStreams.h"

#include "tools/MediaTypeDescription.h"
#include "tools/StreamReport.h"

namespace {

// A surveyed stream as the survey gave it to the library.
SurveyedStream SurveyedOf(std::uint8_t streamId, const std::optional<std::uint8_t>& subStreamId,
                          const mpegsplit::SurveyedFacts& f)
{
    SurveyedStream s;
    s.bStreamId = streamId;
    s.bHasSubStream = subStreamId.has_value();
    // A missing sub-stream also gives 0 here, so bHasSubStream has to be tested before this value
    // means anything.
    s.bSubStreamId = subStreamId.value_or(0);
    s.cPackets = f.packets;
    s.bHasPts = f.has_pts;
    StreamFacts& facts = s.facts;
    facts.codec = f.codec;
    facts.kind = f.kind == mpegsplit::StreamKind::Video      ? "video"
                 : f.kind == mpegsplit::StreamKind::Audio    ? "audio"
                 : f.kind == mpegsplit::StreamKind::Subtitle ? "subtitle"
                                                             : "data";
    facts.profile = f.profile;
    facts.iLevel = f.level;
    facts.level = f.level_name;
    facts.dwWidth = static_cast<DWORD>(f.width);
    facts.dwHeight = static_cast<DWORD>(f.height);
    facts.dwFrameRateNum = static_cast<DWORD>(f.frame_rate_num);
    facts.dwFrameRateDen = static_cast<DWORD>(f.frame_rate_den);
    facts.dwSampleRate = static_cast<DWORD>(f.sample_rate);
    facts.dwChannels = static_cast<DWORD>(f.channels);
    facts.channelLayout = f.channel_layout;
    facts.dwBitsPerSample = static_cast<DWORD>(f.bits_per_sample);
    facts.dwBitRate = static_cast<DWORD>(f.bit_rate);
    return s;
}

}  // namespace

void TakeStreams(const mpegsplit::Demuxer& d, LibraryStreams* pInput)
{
    StreamSurvey& survey = pInput->survey;
    survey.cbSurveyed = static_cast<LONGLONG>(d.surveyed_bytes());
    for (const mpegsplit::Stream& s : d.streams()) {
        std::vector<CMediaType> types;
        for (const mpegsplit::MediaType& mt : s.media_types)
            types.push_back(PlatformMediaType(mt));
        pInput->types.push_back(std::move(types));
        // Stays -1 unless the stream has both surveyed facts and a stream id. The index is read
        // before the push_back, so it names the entry about to be added.
        int surveyed = -1;
        if (s.surveyed && s.stream_id) {
            surveyed = static_cast<int>(survey.streams.size());
            survey.streams.push_back(SurveyedOf(*s.stream_id, s.sub_stream_id, *s.surveyed));
        }
        pInput->pinStreams.push_back(surveyed);
    }
    // Appended last and without a pinStreams entry, so the indices stored above stay valid.
    for (const mpegsplit::UndeliveredStream& u : d.undelivered_streams())
        survey.streams.push_back(SurveyedOf(u.stream_id, u.sub_stream_id, u.facts));
    // The vectors hold still from here: the pins point into them.
    for (const mpegsplit::Stream& s : d.streams()) {
        // The index subscripts vectors filled in iteration order, so it must equal the stream's
        // position in d.streams(): index 2 is shown as pin 3 and takes types[2].
        const auto i = static_cast<std::size_t>(s.index);
        pInput->pins.push_back(
            Pin{s.index, s.index + 1, s.name, &pInput->types[i], SurveyedAt(survey, pInput->pinStreams[i])});
    }
}
