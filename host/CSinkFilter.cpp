/*
 * Records what the input pin delivers: samples, segments, flushes and ends of stream update
 * counters and, when asked for, a record list, a copy of the bytes and an output file. m_mutex
 * guards this state, while the accept rule is under the filter lock. One condition variable serves
 * both the WaitFor callers and an OnReceive held at the closed gate, hence notify_all throughout.
 * A held sample goes on after OpenGate and is given up after OnInactive or OnBeginFlush. Events
 * are posted after m_mutex is released.
 */
#include "host/CSinkFilter.h"

#include <cerrno>
#include <chrono>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "host/CFileSource.h"

// CSinkFilter

CSinkFilter::CSinkFilter(LPCWSTR pName, HRESULT* phr) : COneInputSink(pName, phr) {}

CSinkFilter::~CSinkFilter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void CSinkFilter::SetAcceptRule(std::function<bool(const CMediaType&)> rule)
{
    CAutoLock lock(&m_csFilter);
    m_acceptRule = std::move(rule);
}

void CSinkFilter::AcceptMajorType(const GUID& majortype)
{
    // The GUID is captured by value, since the rule outlives the caller's argument.
    SetAcceptRule([majortype](const CMediaType& mt) { return mt.majortype == majortype; });
}

HRESULT CSinkFilter::CheckInputType(const CMediaType& mt)
{
    CAutoLock lock(&m_csFilter);
    // Without a rule every type is accepted. The rule runs with the filter lock held.
    return !m_acceptRule || m_acceptRule(mt) ? S_OK : S_FALSE;
}

HRESULT CSinkFilter::SetOutputFile(const char* pszPath)
{
    if (!pszPath)
        return E_POINTER;
    // Opened before the lock is taken: a failure leaves the earlier file in use, and the swap
    // below can't fall in the middle of a sample's write.
    const int fd = ::open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return HResultFromErrno(errno);
    Lock lock(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    return S_OK;
}

void CSinkFilter::KeepBytes(BOOL bKeep)
{
    Lock lock(m_mutex);
    m_bKeepBytes = bKeep;
}

void CSinkFilter::KeepRecords(BOOL bKeep)
{
    Lock lock(m_mutex);
    m_bKeepRecords = bKeep;
}

void CSinkFilter::CloseGate()
{
    Lock lock(m_mutex);
    m_bGateClosed = TRUE;
}

void CSinkFilter::OpenGate()
{
    Lock lock(m_mutex);
    m_bGateClosed = FALSE;
    m_cv.notify_all();
}

void CSinkFilter::AddRecordLocked(SinkRecord record)
{
    // Stamped before the sample's own bytes are counted: after one 100-byte sample at offset 0,
    // the next sample, or a flush between them, gets offset 100.
    record.llOffset = m_cbReceived;
    if (m_bKeepRecords)
        m_records.push_back(record);
}

void CSinkFilter::AddRecordLocked(SinkRecord::Kind kind)
{
    SinkRecord record{};
    record.kind = kind;
    AddRecordLocked(record);
}

HRESULT CSinkFilter::OnReceive(IMediaSample* pSample)
{
    BYTE* pData = nullptr;
    HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr))
        return hr;
    const LONG cbData = pSample->GetActualDataLength();
    // An empty sample may have a null pointer; it is still recorded and counted.
    if (cbData < 0 || (cbData > 0 && !pData))
        return E_INVALIDARG;

    SinkRecord record{};
    record.kind = SinkRecord::Sample;
    record.hrTime = pSample->GetTime(&record.rtStart, &record.rtStop);
    record.bSyncPoint = pSample->IsSyncPoint() == S_OK ? TRUE : FALSE;
    record.bDiscontinuity = pSample->IsDiscontinuity() == S_OK ? TRUE : FALSE;
    record.cbData = cbData;

    bool bPostError = false;
    {
        Lock lock(m_mutex);
        // Tested before the gate, so a late sample is refused at once instead of being held.
        if (m_bEndOfStream) {
            ++m_cAfterEndOfStream;
            return VFW_E_SAMPLE_REJECTED_EOS;
        }
        if (m_bGateClosed && !m_bStopped && !InputPin()->IsFlushing()) {
            ++m_cHeldAtGate;
            // Wakes WaitUntilHeldAtGate, which looks for a count above zero; the wait below then
            // releases the mutex so that OpenGate can take it.
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return !m_bGateClosed || m_bStopped || InputPin()->IsFlushing(); });
            --m_cHeldAtGate;
            // Stop is tested before flush, so it decides the result when both hold. Either way the
            // sample is neither written nor counted.
            if (m_bStopped)
                return VFW_E_WRONG_STATE;
            if (InputPin()->IsFlushing())
                return S_FALSE;
        }

        if (m_fd >= 0) {
            LONG cbDone = 0;
            // write may take only part: of 1000 bytes, a first call taking 600 leaves 400 for the
            // next round. A return of 0 ends the loop as E_FAIL rather than repeating forever.
            while (cbDone < cbData) {
                const ssize_t n = ::write(m_fd, pData + cbDone, static_cast<std::size_t>(cbData - cbDone));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    hr = n < 0 ? HResultFromErrno(errno) : E_FAIL;
                    break;
                }
                cbDone += static_cast<LONG>(n);
            }
            if (FAILED(hr)) {
                // Only the first failure since OnActive posts the event; later ones still return
                // their HRESULT upstream.
                bPostError = !m_bErrorPosted;
                m_bErrorPosted = TRUE;
            }
        }
        // A sample whose write failed leaves the counters, bytes and records as they were, though
        // part of it may be in the file.
        if (SUCCEEDED(hr)) {
            if (m_bKeepBytes && cbData > 0)
                m_bytes.insert(m_bytes.end(), pData, pData + cbData);
            AddRecordLocked(record);
            m_cbReceived += static_cast<ULONGLONG>(cbData);
            ++m_cSamples;
            m_cv.notify_all();
        }
    }
    if (bPostError)
        NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
    return hr;
}

HRESULT CSinkFilter::OnEndOfStream()
{
    {
        Lock lock(m_mutex);
        AddRecordLocked(SinkRecord::EndOfStream);
        ++m_cEndOfStream;
        m_bEndOfStream = TRUE;
        m_cv.notify_all();
    }
    // Posted once the flag is set and the mutex released, so whoever reacts to the event finds the
    // end already recorded and can query the sink.
    PostCompleteOnce();
    return S_OK;
}

void CSinkFilter::OnBeginFlush()
{
    Lock lock(m_mutex);
    AddRecordLocked(SinkRecord::BeginFlush);
    // Wakes a Receive held at the gate (the pin's flushing mark is already set).
    m_cv.notify_all();
}

void CSinkFilter::OnEndFlush()
{
    Lock lock(m_mutex);
    AddRecordLocked(SinkRecord::EndFlush);
    // Lets samples in again after the flush; without this OnReceive would go on rejecting them.
    m_bEndOfStream = FALSE;
    m_cv.notify_all();
}

void CSinkFilter::OnNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    Lock lock(m_mutex);
    SinkRecord record{};
    record.kind = SinkRecord::NewSegment;
    record.rtStart = tStart;
    record.rtStop = tStop;
    record.dRate = dRate;
    AddRecordLocked(record);
    m_cv.notify_all();
}

void CSinkFilter::OnActive()
{
    Lock lock(m_mutex);
    m_bStopped = FALSE;
    m_bEndOfStream = FALSE;
    m_bErrorPosted = FALSE;
}

void CSinkFilter::OnInactive()
{
    Lock lock(m_mutex);
    // The flag makes a held OnReceive return and keeps later samples from waiting at the gate
    // until OnActive clears it.
    m_bStopped = TRUE;
    m_cv.notify_all();
}

void CSinkFilter::OnReceiveMultiple()
{
    Lock lock(m_mutex);
    ++m_cReceiveMultiple;
}

template <typename Pred>
BOOL CSinkFilter::WaitFor(Lock& lock, DWORD dwTimeout, Pred pred)
{
    // INFINITE is the largest DWORD, and as a number of milliseconds it would end after about 49.7
    // days, so it gets a wait without a limit. In both branches the condition is tested first: one
    // already met returns at once, and a timeout of 0 just polls.
    if (dwTimeout == INFINITE) {
        m_cv.wait(lock, pred);
        return TRUE;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeout), pred) ? TRUE : FALSE;
}

BOOL CSinkFilter::WaitForEndOfStream(DWORD dwTimeout)
{
    Lock lock(m_mutex);
    return WaitFor(lock, dwTimeout, [this] { return m_bEndOfStream != FALSE; });
}

BOOL CSinkFilter::WaitForBytes(ULONGLONG cb, DWORD dwTimeout)
{
    Lock lock(m_mutex);
    // Counts from the last ResetRecording, not from the call.
    return WaitFor(lock, dwTimeout, [this, cb] { return m_cbReceived >= cb; });
}

BOOL CSinkFilter::WaitUntilHeldAtGate(DWORD dwTimeout)
{
    Lock lock(m_mutex);
    return WaitFor(lock, dwTimeout, [this] { return m_cHeldAtGate > 0; });
}

ULONGLONG CSinkFilter::BytesReceived()
{
    Lock lock(m_mutex);
    return m_cbReceived;
}

LONG CSinkFilter::SamplesReceived()
{
    Lock lock(m_mutex);
    return m_cSamples;
}

std::vector<BYTE> CSinkFilter::Bytes()
{
    Lock lock(m_mutex);
    return m_bytes;
}

std::vector<SinkRecord> CSinkFilter::Records()
{
    Lock lock(m_mutex);
    return m_records;
}

LONG CSinkFilter::EndOfStreamCount()
{
    Lock lock(m_mutex);
    return m_cEndOfStream;
}

LONG CSinkFilter::ReceiveMultipleCalls()
{
    Lock lock(m_mutex);
    return m_cReceiveMultiple;
}

LONG CSinkFilter::SamplesAfterEndOfStream()
{
    Lock lock(m_mutex);
    return m_cAfterEndOfStream;
}

CMediaType CSinkFilter::ConnectedType()
{
    CMediaType mt;
    AM_MEDIA_TYPE amt{};
    // The call fills amt with a format block of its own, which is freed once mt has its copy. An
    // unconnected pin gives a default type.
    if (InputPin() && InputPin()->ConnectionMediaType(&amt) == S_OK) {
        mt.Set(amt);
        FreeMediaType(amt);
    }
    return mt;
}

void CSinkFilter::ResetRecording()
{
    Lock lock(m_mutex);
    // Offsets start from 0 again. The gate, the output file, the keep settings and the
    // end-of-stream flag stay, so a sink that has met its end still rejects samples.
    m_cbReceived = 0;
    m_cSamples = 0;
    m_cEndOfStream = 0;
    m_cReceiveMultiple = 0;
    m_cAfterEndOfStream = 0;
    m_bytes.clear();
    m_records.clear();
}
