#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/TestFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "baseclasses/CBaseOutputPin.h"
#include "baseclasses/CMemAllocator.h"

using namespace testkit;

namespace {

// Only the major type is given; subtype and format type stay GUID_NULL, which marks the request as
// partial, so Connect has to search the pins' own types for a match.
CMediaType PartialAudio()
{
    return MakeType(MEDIATYPE_Audio, GUID_NULL, GUID_NULL);
}

// The connection type of a pin, or nullopt when it reports no connection.
std::optional<CMediaType> Connection(IPin* pPin)
{
    AM_MEDIA_TYPE mt;
    if (pPin->ConnectionMediaType(&mt) != S_OK)
        return std::nullopt;
    // The copy needs its own format block, because the block in mt is freed on the next line.
    CMediaType copy(mt);
    FreeMediaType(mt);
    return copy;
}

// An output pin and an input pin on two filters, each pin held once by its filter.
class PinConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reference that comes with each new filter belongs to the fixture and is given back
        // by the Release calls in TearDown.
        m_pOutFilter = new CTestFilter;
        m_pInFilter = new CTestFilter;
        m_pOut = m_pOutFilter->Add(new CTestPin(m_pOutFilter, L"Out", PINDIR_OUTPUT));
        m_pIn = m_pInFilter->Add(new CTestPin(m_pInFilter, L"In", PINDIR_INPUT));
    }
    void TearDown() override
    {
        // Stopping comes first because Disconnect answers VFW_E_NOT_STOPPED while the pin's filter
        // is paused or running, and a test may have left it in either state.
        m_pOutFilter->ForceState(State_Stopped);
        m_pInFilter->ForceState(State_Stopped);
        // The results are ignored: after a test that already disconnected, these calls merely
        // return S_FALSE.
        m_pOut->Disconnect();
        m_pIn->Disconnect();
        // Every reference taken while connecting was given back.
        EXPECT_EQ(m_pOut->Refs(), 1);
        EXPECT_EQ(m_pIn->Refs(), 1);
        // The filters own the pins, so the counts above have to be read before these releases;
        // afterwards m_pOut and m_pIn may dangle.
        m_pOutFilter->Release();
        m_pInFilter->Release();
    }
    void ExpectUnconnected()
    {
        // Starting from a non-null pointer makes the null check below prove that ConnectedTo
        // clears its output even when it fails.
        IPin* pPeer = m_pOut;  // overwritten with null
        EXPECT_EQ(m_pOut->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
        EXPECT_EQ(pPeer, nullptr);
        EXPECT_EQ(m_pIn->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
        EXPECT_FALSE(Connection(m_pOut).has_value());
        EXPECT_FALSE(Connection(m_pIn).has_value());
    }

    CTestFilter* m_pOutFilter = nullptr;
    CTestFilter* m_pInFilter = nullptr;
    CTestPin* m_pOut = nullptr;
    CTestPin* m_pIn = nullptr;
};

// One negotiation: what each side offers and accepts, the type passed to Connect, and the result
// both pins must show. The rows are filled by position, so reordering the fields would silently
// swap the lists, which share one type.
struct AgreeCase {
    const char* name;
    std::vector<CMediaType> outOffers, inOffers, outAccepts, inAccepts;
    // When empty, Connect receives a null pointer, meaning that no type was asked for.
    std::optional<CMediaType> request;
    HRESULT expected;
    // When empty, the attempt has to fail and leave both pins unconnected.
    std::optional<CMediaType> agreed;
    // What the receiver answers for a type it does not accept. Being last and defaulted, it can be
    // left out by rows that want the plain S_FALSE refusal.
    HRESULT inRefusal = S_FALSE;
};

// Runs every row on the same two pins. Without a requested type, the receiver's list is tried
// before the connector's; a full type is tried by itself; a partial type filters the candidates.
TEST_F(PinConnectionTest, AgreesOnTheFirstTypeBothAcceptReceiversFirst)
{
    // In the first row the receiver offers video, then AC-3. Both sides refuse video and accept
    // AC-3, so AC-3 wins and the connector's audio is not needed. In the second row both sides
    // would also take audio, so ending on AC-3 shows whose list goes first. In the partial row
    // video is acceptable to both but has the wrong major type, so audio is chosen. In the last
    // row the receiver's E_OUTOFMEMORY is returned instead of the general
    // VFW_E_NO_ACCEPTABLE_TYPES.
    const std::vector<AgreeCase> cases = {
        {"no type: receiver's types, first acceptable", {AudioType()}, {VideoType(), Ac3Type()},
         {Ac3Type(), AudioType()}, {Ac3Type(), AudioType()}, std::nullopt, S_OK, Ac3Type()},
        {"no type: receiver's types before the connector's", {AudioType()}, {Ac3Type()},
         {AudioType(), Ac3Type()}, {AudioType(), Ac3Type()}, std::nullopt, S_OK, Ac3Type()},
        {"no type: connector's types when none of the receiver's fit", {AudioType()}, {VideoType()},
         {AudioType()}, {AudioType()}, std::nullopt, S_OK, AudioType()},
        {"no type: nothing fits", {AudioType()}, {VideoType()}, {Ac3Type()}, {Ac3Type()}, std::nullopt,
         VFW_E_NO_ACCEPTABLE_TYPES, std::nullopt},
        {"full type is tried alone", {VideoType()}, {VideoType()}, {VideoType(), AudioType()},
         {VideoType(), AudioType()}, AudioType(), S_OK, AudioType()},
        {"full type the receiver refuses", {}, {}, {AudioType()}, {VideoType()}, AudioType(),
         VFW_E_TYPE_NOT_ACCEPTED, std::nullopt},
        {"full type the connector refuses", {}, {}, {VideoType()}, {AudioType()}, AudioType(),
         VFW_E_TYPE_NOT_ACCEPTED, std::nullopt},
        {"full type differing in one format byte", {}, {}, {VideoType(1)}, {VideoType(1)}, VideoType(2),
         VFW_E_TYPE_NOT_ACCEPTED, std::nullopt},
        {"partial type picks the matching type", {}, {VideoType(), AudioType()}, {VideoType(), AudioType()},
         {VideoType(), AudioType()}, PartialAudio(), S_OK, AudioType()},
        {"partial type without a match", {VideoType()}, {VideoType()}, {VideoType()}, {VideoType()},
         PartialAudio(), VFW_E_NO_ACCEPTABLE_TYPES, std::nullopt},
        {"a telling failure outlives plain refusals", {}, {AudioType()}, {AudioType()}, {}, std::nullopt,
         E_OUTOFMEMORY, std::nullopt, E_OUTOFMEMORY},
    };
    for (const AgreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every setting is assigned anew for each row, because the pins keep the values of the row
        // before.
        m_pOut->m_Offered = c.outOffers;
        m_pIn->m_Offered = c.inOffers;
        m_pOut->m_Accepted = c.outAccepts;
        m_pIn->m_Accepted = c.inAccepts;
        m_pIn->m_hrRefusal = c.inRefusal;

        EXPECT_EQ(m_pOut->Connect(m_pIn, c.request ? &*c.request : nullptr), c.expected);
        if (c.agreed) {
            // An assertion rather than an expectation: if the connection failed, the remaining
            // checks and rows would only add noise.
            ASSERT_TRUE(m_pOut->IsConnected());
            EXPECT_EQ(m_pOut->GetConnected(), static_cast<IPin*>(m_pIn));
            EXPECT_EQ(m_pIn->GetConnected(), static_cast<IPin*>(m_pOut));
            EXPECT_EQ(Connection(m_pOut), c.agreed);
            EXPECT_EQ(Connection(m_pIn), c.agreed);
            EXPECT_EQ(m_pOut->m_cCompleteConnect, 1);
            EXPECT_EQ(m_pIn->m_cCompleteConnect, 1);
            // Each side is disconnected separately; a side left connected would make the next row
            // fail with VFW_E_ALREADY_CONNECTED.
            EXPECT_EQ(m_pOut->Disconnect(), S_OK);
            EXPECT_EQ(m_pIn->Disconnect(), S_OK);
        } else {
            ExpectUnconnected();
            // A failed negotiation must stop before the receiver is told that its connection is
            // complete.
            EXPECT_EQ(m_pIn->m_cCompleteConnect, 0);
        }
        // The counters add up across connections, and the expected value of 1 holds only if each
        // row starts from zero.
        m_pOut->m_cCompleteConnect = m_pIn->m_cCompleteConnect = 0;
    }
}

TEST_F(PinConnectionTest, ReceiverRefusalLeavesBothUnconnectedAndBroken)
{
    // Only the connector accepts video. The receiver's list stays empty, so the refusal has to
    // come from its side.
    m_pOut->m_Accepted = {VideoType()};
    const CMediaType mt = VideoType();
    EXPECT_EQ(m_pOut->Connect(m_pIn, &mt), VFW_E_TYPE_NOT_ACCEPTED);
    ExpectUnconnected();
    // The receiver is asked exactly once, about the requested type; a full type is not followed by
    // other candidates.
    ASSERT_EQ(m_pIn->m_Checked.size(), 1u);
    EXPECT_EQ(m_pIn->m_Checked[0], mt);
    // Both sides get one BreakConnect although neither was ever connected, so an override of it
    // has to cope with a half-made connection.
    EXPECT_EQ(m_pIn->m_cBreakConnect, 1);
    EXPECT_EQ(m_pOut->m_cBreakConnect, 1);
}

TEST_F(PinConnectionTest, CheckConnectFailureIsReturnedWithOrWithoutType)
{
    // The receiver also offers video, so the attempt without a type has a workable candidate and
    // cannot fail merely for lack of one.
    m_pOut->m_Accepted = m_pIn->m_Accepted = m_pIn->m_Offered = {VideoType()};
    m_pIn->m_hrCheckConnect = E_NOINTERFACE;
    const CMediaType mt = VideoType();
    EXPECT_EQ(m_pOut->Connect(m_pIn, &mt), E_NOINTERFACE);
    ExpectUnconnected();
    EXPECT_EQ(m_pIn->m_cBreakConnect, 1);
    // The receiver's CheckConnect runs before its type check, so its failure means that no type
    // was examined.
    EXPECT_TRUE(m_pIn->m_Checked.empty());

    EXPECT_EQ(m_pOut->Connect(m_pIn, nullptr), E_NOINTERFACE);
    ExpectUnconnected();

    // The roles are swapped: the receiver now agrees and the connector's own CheckConnect fails.
    m_pIn->m_hrCheckConnect = S_OK;
    m_pOut->m_hrCheckConnect = E_ACCESSDENIED;
    // Drops whatever the earlier attempts recorded, so that an empty list afterwards speaks for
    // this attempt alone.
    m_pOut->m_Checked.clear();
    EXPECT_EQ(m_pOut->Connect(m_pIn, &mt), E_ACCESSDENIED);
    ExpectUnconnected();
    EXPECT_TRUE(m_pOut->m_Checked.empty());
}

TEST_F(PinConnectionTest, PinsOfOneDirectionDoNotConnect)
{
    CTestPin* pOther = m_pInFilter->Add(new CTestPin(m_pInFilter, L"Out2", PINDIR_OUTPUT));
    const CMediaType mt = VideoType();
    // Both pins accept the type, which leaves the direction as the only reason to refuse.
    m_pOut->m_Accepted = pOther->m_Accepted = {mt};
    EXPECT_EQ(m_pOut->Connect(pOther, &mt), VFW_E_INVALID_DIRECTION);
    // ReceiveConnection is called directly because it has to check the direction itself and cannot
    // rely on Connect having done so.
    EXPECT_EQ(pOther->ReceiveConnection(m_pOut, &mt), VFW_E_INVALID_DIRECTION);
    EXPECT_FALSE(m_pOut->IsConnected());
    EXPECT_FALSE(pOther->IsConnected());
}

TEST_F(PinConnectionTest, CompleteConnectFailureOnEitherSideUndoesBoth)
{
    const CMediaType mt = VideoType();
    m_pOut->m_Accepted = m_pIn->m_Accepted = {mt};
    for (bool receiverFails : {true, false}) {
        SCOPED_TRACE(receiverFails ? "receiver fails" : "connector fails");
        // Exactly one side fails in each pass, and the two error codes differ, so the value
        // returned by Connect shows which side it came from.
        m_pIn->m_hrCompleteConnect = receiverFails ? E_FAIL : S_OK;
        m_pOut->m_hrCompleteConnect = receiverFails ? S_OK : VFW_E_NO_ALLOCATOR;
        EXPECT_EQ(m_pOut->Connect(m_pIn, &mt), receiverFails ? E_FAIL : VFW_E_NO_ALLOCATOR);
        ExpectUnconnected();
        // The counters are not reset between the passes, so only a lower bound is checked.
        EXPECT_GE(m_pIn->m_cBreakConnect, 1);
        EXPECT_GE(m_pOut->m_cBreakConnect, 1);
    }
}

TEST_F(PinConnectionTest, ConnectRefusedWhileConnectedOrNotStopped)
{
    const CMediaType mt = VideoType();
    m_pOut->m_Accepted = m_pIn->m_Accepted = {mt};
    ASSERT_EQ(m_pOut->Connect(m_pIn, &mt), S_OK);
    // Both entry points must refuse a second connection, since either pin may be approached while
    // it is already connected.
    EXPECT_EQ(m_pOut->Connect(m_pIn, &mt), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(m_pIn->ReceiveConnection(m_pOut, &mt), VFW_E_ALREADY_CONNECTED);

    // Paused counts as not stopped: Disconnect is refused and the connection stays intact.
    m_pOutFilter->ForceState(State_Paused);
    EXPECT_EQ(m_pOut->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_TRUE(m_pOut->IsConnected());
    m_pOutFilter->ForceState(State_Stopped);
    // Both ends are freed first, so the refusals below come from the filter state and not from an
    // existing connection.
    ASSERT_EQ(m_pOut->Disconnect(), S_OK);
    ASSERT_EQ(m_pIn->Disconnect(), S_OK);

    m_pOutFilter->ForceState(State_Running);
    EXPECT_EQ(m_pOut->Connect(m_pIn, &mt), VFW_E_NOT_STOPPED);
    // The output filter is stopped again, so the next refusal can only be due to the input pin's
    // paused filter.
    m_pOutFilter->ForceState(State_Stopped);
    m_pInFilter->ForceState(State_Paused);
    EXPECT_EQ(m_pIn->ReceiveConnection(m_pOut, &mt), VFW_E_NOT_STOPPED);
    ExpectUnconnected();
}

// Disconnect on one pin releases its hold on the peer but does not tell the peer, which goes on
// reporting a connection until its own Disconnect is called.
TEST_F(PinConnectionTest, DisconnectBreaksOnlyItsOwnSide)
{
    const CMediaType mt = VideoType();
    m_pOut->m_Accepted = m_pIn->m_Accepted = {mt};
    ASSERT_EQ(m_pOut->Connect(m_pIn, &mt), S_OK);
    EXPECT_EQ(m_pIn->Refs(), 2);  // the connector's reference
    // Taken after connecting, so that BreakConnect calls made during the connection do not disturb
    // the comparison.
    const int breaksBefore = m_pOut->m_cBreakConnect;

    EXPECT_EQ(m_pOut->Disconnect(), S_OK);
    EXPECT_EQ(m_pOut->m_cBreakConnect, breaksBefore + 1);
    EXPECT_FALSE(m_pOut->IsConnected());
    EXPECT_FALSE(Connection(m_pOut).has_value());
    EXPECT_TRUE(m_pIn->IsConnected());
    EXPECT_EQ(m_pIn->Refs(), 1);
    // A second Disconnect is harmless and reports S_FALSE, a success code meaning that there was
    // nothing to undo.
    EXPECT_EQ(m_pOut->Disconnect(), S_FALSE);

    EXPECT_EQ(m_pIn->Disconnect(), S_OK);
    // The input pin held a reference on the output pin as well; it goes with the input pin's own
    // Disconnect.
    EXPECT_EQ(m_pOut->Refs(), 1);
}

TEST_F(PinConnectionTest, ConnectionMediaTypeIsADeepCopyOrEmpty)
{
    const CMediaType mt = VideoType(5);
    m_pOut->m_Accepted = m_pIn->m_Accepted = {mt};
    // Left uninitialised on purpose of the check: the null and zero fields below must have been
    // written by the failing call.
    AM_MEDIA_TYPE got;
    ASSERT_EQ(m_pOut->ConnectionMediaType(&got), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(got.majortype, GUID_NULL);
    EXPECT_EQ(got.pbFormat, nullptr);
    EXPECT_EQ(got.cbFormat, 0u);
    EXPECT_EQ(got.pUnk, nullptr);

    ASSERT_EQ(m_pOut->Connect(m_pIn, &mt), S_OK);
    ASSERT_EQ(m_pIn->ConnectionMediaType(&got), S_OK);
    EXPECT_EQ(CMediaType(got), mt);
    // Different addresses with equal contents show that the caller got its own format block, which
    // it has to free without touching the pin's.
    EXPECT_NE(got.pbFormat, m_pIn->CurrentMediaType().pbFormat);
    FreeMediaType(got);
}

TEST_F(PinConnectionTest, EnumMediaTypesWalksThePinsTypesAndNoticesChanges)
{
    m_pOut->m_Offered = {VideoType(), AudioType(), Ac3Type()};
    IEnumMediaTypes* pEnum = nullptr;
    ASSERT_EQ(m_pOut->EnumMediaTypes(&pEnum), S_OK);
    EXPECT_EQ(m_pOut->Refs(), 2);  // the enumerator holds the pin

    AM_MEDIA_TYPE* got[3] = {};
    // Starts at a value that no call here yields, so a count that was never written would be
    // noticed.
    ULONG cFetched = 9;
    // Without a count the caller could not learn of a short result, so a null pointer is refused
    // for two items, yet accepted for one further down. The refused call does not advance: the
    // next one still starts at video.
    EXPECT_EQ(pEnum->Next(2, got, nullptr), E_INVALIDARG);
    ASSERT_EQ(pEnum->Next(2, got, &cFetched), S_OK);
    ASSERT_EQ(cFetched, 2u);
    EXPECT_EQ(CMediaType(*got[0]), VideoType());
    EXPECT_EQ(CMediaType(*got[1]), AudioType());
    // Each returned type is allocated for the caller, structure and format block alike, hence
    // DeleteMediaType rather than FreeMediaType.
    DeleteMediaType(got[0]);
    DeleteMediaType(got[1]);
    // With three types and two already taken, a request for two yields one and S_FALSE; the
    // request after that yields none.
    ASSERT_EQ(pEnum->Next(2, got, &cFetched), S_FALSE);
    ASSERT_EQ(cFetched, 1u);
    EXPECT_EQ(CMediaType(*got[0]), Ac3Type());
    DeleteMediaType(got[0]);
    EXPECT_EQ(pEnum->Next(1, got, &cFetched), S_FALSE);
    EXPECT_EQ(cFetched, 0u);

    ASSERT_EQ(pEnum->Reset(), S_OK);
    // Moves to position 2, so the clone made next has to start at AC-3, the third type, rather
    // than at the beginning.
    EXPECT_EQ(pEnum->Skip(2), S_OK);
    IEnumMediaTypes* pClone = nullptr;
    ASSERT_EQ(pEnum->Clone(&pClone), S_OK);
    ASSERT_EQ(pClone->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(CMediaType(*got[0]), Ac3Type());
    DeleteMediaType(got[0]);
    // The clone's Next did not move this enumerator: it is still at position 2 with one type left,
    // so skipping two falls short.
    EXPECT_EQ(pEnum->Skip(2), S_FALSE);

    // A changed type list puts both out of step until they are reset.
    m_pOut->BumpTypeVersion();
    EXPECT_EQ(pEnum->Next(1, got, &cFetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pEnum->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pClone->Next(1, got, &cFetched), VFW_E_ENUM_OUT_OF_SYNC);
    // Reset takes up the new version and also goes back to the first type. It is called on pEnum
    // alone; the clone is simply released.
    ASSERT_EQ(pEnum->Reset(), S_OK);
    ASSERT_EQ(pEnum->Next(1, got, &cFetched), S_OK);
    EXPECT_EQ(CMediaType(*got[0]), VideoType());
    DeleteMediaType(got[0]);

    pClone->Release();
    pEnum->Release();
    // Both enumerators held the pin, so the count returns to 1 only once the clone is gone too.
    EXPECT_EQ(m_pOut->Refs(), 1);
}

TEST_F(PinConnectionTest, PinAnswersItsQueriesWithCountedReferences)
{
    m_pOut->m_Accepted = {AudioType()};
    PIN_INFO info;
    // The filter's count is compared with a baseline, so the test does not depend on how many
    // references exist beforehand.
    const LONG filterRefs = m_pOutFilter->Refs();
    ASSERT_EQ(m_pOut->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(m_pOutFilter));
    EXPECT_EQ(m_pOutFilter->Refs(), filterRefs + 1);
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_STREQ(info.achName, L"Out");
    // QueryPinInfo hands out a counted filter pointer; skipping this release would keep the filter
    // alive after TearDown.
    info.pFilter->Release();

    LPWSTR id = nullptr;
    ASSERT_EQ(m_pOut->QueryId(&id), S_OK);
    EXPECT_STREQ(id, L"Out");
    // The identifier is a separate string from the COM task allocator, and the caller has to free
    // it.
    CoTaskMemFree(id);

    const CMediaType audio = AudioType();
    const CMediaType video = VideoType();
    EXPECT_EQ(m_pOut->QueryAccept(&audio), S_OK);
    EXPECT_EQ(m_pOut->QueryAccept(&video), S_FALSE);
    EXPECT_EQ(m_pOut->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);

    struct {
        const char* name;
        const GUID* iid;
        HRESULT expected;
    } const queries[] = {{"IPin", &IID_IPin, S_OK},
                         {"IQualityControl", &IID_IQualityControl, S_OK},
                         {"IUnknown", &IID_IUnknown, S_OK},
                         {"IMemInputPin", &IID_IMemInputPin, E_NOINTERFACE},
                         {"IBaseFilter", &IID_IBaseFilter, E_NOINTERFACE}};
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        IUnknown* pUnk = nullptr;
        EXPECT_EQ(m_pOut->QueryInterface(*q.iid, reinterpret_cast<void**>(&pUnk)), q.expected);
        // A granted interface adds one reference to the filter's, making 2; a refused one must
        // leave the count at 1.
        EXPECT_EQ(m_pOut->Refs(), q.expected == S_OK ? 2 : 1);
        if (pUnk)
            pUnk->Release();
    }
}

// A pin that reports its destruction.
class CWatchedPin : public CTestPin {
public:
    // The flag is written from the destructor, so it has to outlive the pin.
    CWatchedPin(CTestFilter* pFilter, bool* pGone) : CTestPin(pFilter, L"Watched", PINDIR_INPUT), m_pGone(pGone) {}
    ~CWatchedPin() override { *m_pGone = true; }

private:
    bool* m_pGone;
};

TEST_F(PinConnectionTest, PinLivesUntilItsLastReferenceGoes)
{
    bool gone = false;
    // The pin is not added to the filter, so the test itself plays the owner and controls when
    // that reference goes.
    auto* pPin = new CWatchedPin(m_pInFilter, &gone);
    pPin->AddRef();  // as the filter holds it
    const CMediaType mt = VideoType();
    m_pOut->m_Accepted = pPin->m_Accepted = {mt};
    ASSERT_EQ(m_pOut->Connect(pPin, &mt), S_OK);

    // The filter lets go first, as a filter removing its pins does after the
    // pin's own Disconnect: the connected peer still holds the pin.
    ASSERT_EQ(pPin->Disconnect(), S_OK);
    // The count falls from 2 to 1, because m_pOut still holds the pin as its peer.
    pPin->Release();
    EXPECT_FALSE(gone);
    // Drops the last reference and destroys the pin, so pPin must not be used from here on.
    ASSERT_EQ(m_pOut->Disconnect(), S_OK);
    EXPECT_TRUE(gone);
}

// Base output and input pins: the allocator agreed at connection and delivery.

class CTestOutputPin : public CBaseOutputPin {
public:
    // An output pin that offers and accepts a single video type, and records what reaches it
    // during the allocator handshake.
    explicit CTestOutputPin(CTestFilter* pFilter)
        : CBaseOutputPin(L"CTestOutputPin", pFilter, pFilter->Lock(), nullptr, L"Out")
    {
    }
    HRESULT CheckMediaType(const CMediaType* pmt) override { return *pmt == VideoType() ? S_OK : S_FALSE; }
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override
    {
        // Position 0 is the sole entry. A negative position is an error, while a later one ends
        // the list with VFW_S_NO_MORE_ITEMS, which is a success code, so callers cannot rely on
        // FAILED to detect the end.
        if (iPosition != 0)
            return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
        *pmt = VideoType();
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override
    {
        // Saved before any change, so a test can see what the receiver asked for.
        m_Request = *pRequest;
        // Starts from the request to keep its alignment and prefix, and replaces only count and
        // size: a request for 4 buffers of 512 bytes becomes 2 of 1024.
        ALLOCATOR_PROPERTIES want = *pRequest;
        want.cBuffers = 2;
        want.cbBuffer = 1024;
        ALLOCATOR_PROPERTIES actual{};
        return pAlloc->SetProperties(&want, &actual);
    }
    HRESULT InitAllocator(IMemAllocator** ppAlloc) override
    {
        // Counts how often the pin had to create an allocator itself, which tells the fallback
        // path from the use of the receiver's allocator.
        m_cInitAllocator++;
        return CBaseOutputPin::InitAllocator(ppAlloc);
    }
    IMemAllocator* Allocator() const { return m_pAllocator; }

    ALLOCATOR_PROPERTIES m_Request{};
    int m_cInitAllocator = 0;
};

// An input pin for the same single video type that can be told to turn down its own allocator, and
// that counts the samples it accepted.
class CTestInputPin : public CBaseInputPin {
public:
    explicit CTestInputPin(CTestFilter* pFilter)
        : CBaseInputPin(L"CTestInputPin", pFilter, pFilter->Lock(), nullptr, L"In")
    {
    }
    HRESULT CheckMediaType(const CMediaType* pmt) override { return *pmt == VideoType() ? S_OK : S_FALSE; }
    // Asks for 4 buffers of 512 bytes with no alignment or prefix. The zero alignment arrives at
    // DecideBufferSize as 1.
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override
    {
        *pProps = ALLOCATOR_PROPERTIES{4, 512, 0, 0};
        return S_OK;
    }
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override
    {
        // Only the allocator this pin already holds is refused. One created by the output pin is a
        // different object and passes on to the base class.
        if (m_bRefuseOwnAllocator && pAllocator == m_pAllocator)
            return E_FAIL;
        return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
    }
    HRESULT Receive(IMediaSample* pSample) override
    {
        const HRESULT hr = CBaseInputPin::Receive(pSample);
        // Samples turned away by the base class, for instance during a flush, are not counted.
        if (hr == S_OK)
            m_cReceived++;
        return hr;
    }
    IMemAllocator* Allocator() const { return m_pAllocator; }

    bool m_bRefuseOwnAllocator = false;
    int m_cReceived = 0;
};

// Pairs the two base-class pins. Unlike the first fixture, it does not check the pins' reference
// counts on teardown.
class BasePinsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pOutFilter = new CTestFilter;
        m_pInFilter = new CTestFilter;
        m_pOut = m_pOutFilter->Add(new CTestOutputPin(m_pOutFilter));
        m_pIn = m_pInFilter->Add(new CTestInputPin(m_pInFilter));
    }
    void TearDown() override
    {
        // The filters are stopped before the pins are disconnected, as a pin of an active filter
        // would refuse.
        m_pOutFilter->Stop();
        m_pInFilter->Stop();
        m_pOut->Disconnect();
        m_pIn->Disconnect();
        m_pOutFilter->Release();
        m_pInFilter->Release();
    }

    CTestFilter* m_pOutFilter = nullptr;
    CTestFilter* m_pInFilter = nullptr;
    CTestOutputPin* m_pOut = nullptr;
    CTestInputPin* m_pIn = nullptr;
};

TEST_F(BasePinsConnectionTest, OutputPinUsesTheReceiversAllocatorAndDelivers)
{
    ASSERT_EQ(m_pOut->Connect(m_pIn, nullptr), S_OK);
    ASSERT_NE(m_pOut->Allocator(), nullptr);
    // The same allocator on both ends, with InitAllocator never called, shows that it came from
    // the receiver.
    EXPECT_EQ(m_pOut->Allocator(), m_pIn->Allocator());
    EXPECT_EQ(m_pOut->m_cInitAllocator, 0);
    EXPECT_FALSE(m_pIn->IsReadOnly());
    // The receiver's requirements reach DecideBufferSize.
    EXPECT_EQ(m_pOut->m_Request.cBuffers, 4);
    EXPECT_EQ(m_pOut->m_Request.cbBuffer, 512);
    EXPECT_EQ(m_pOut->m_Request.cbAlign, 1);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(m_pOut->Allocator()->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 2);
    // An allocator may round the size up, so only a minimum is checked.
    EXPECT_GE(props.cbBuffer, 1024);

    // Not active: the allocator is not committed yet.
    IMediaSample* pSample = nullptr;
    EXPECT_EQ(m_pOut->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    // The receiving filter is paused first, so that it is ready for samples before the sending
    // side becomes active.
    ASSERT_EQ(m_pInFilter->Pause(), S_OK);
    // Pausing the output filter commits the allocator, which is why the same GetDeliveryBuffer
    // call now succeeds.
    ASSERT_EQ(m_pOutFilter->Pause(), S_OK);
    ASSERT_EQ(m_pOut->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(m_pOut->Deliver(pSample), S_OK);
    // Returns the caller's reference, so that the buffer can go back to the allocator.
    pSample->Release();
    EXPECT_EQ(m_pIn->m_cReceived, 1);

    ASSERT_EQ(m_pOut->DeliverNewSegment(10, 20, 0.5), S_OK);
    EXPECT_EQ(m_pIn->CurrentStartTime(), 10);
    EXPECT_EQ(m_pIn->CurrentStopTime(), 20);
    EXPECT_EQ(m_pIn->CurrentRate(), 0.5);
    ASSERT_EQ(m_pOut->DeliverBeginFlush(), S_OK);
    EXPECT_TRUE(m_pIn->IsFlushing());
    ASSERT_EQ(m_pOut->DeliverEndFlush(), S_OK);
    EXPECT_FALSE(m_pIn->IsFlushing());
    EXPECT_EQ(m_pOut->DeliverEndOfStream(), S_OK);

    ASSERT_EQ(m_pOutFilter->Stop(), S_OK);
    // Stopping decommits the allocator, but the pin keeps it until Disconnect, so the error is
    // still VFW_E_NOT_COMMITTED.
    EXPECT_EQ(m_pOut->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    ASSERT_EQ(m_pOut->Disconnect(), S_OK);
    EXPECT_EQ(m_pOut->Allocator(), nullptr);
}

TEST_F(BasePinsConnectionTest, OutputPinFallsBackToItsOwnAllocator)
{
    // The receiver's allocator is tried first and refused with E_FAIL, which makes the output pin
    // create one through InitAllocator.
    m_pIn->m_bRefuseOwnAllocator = true;
    ASSERT_EQ(m_pOut->Connect(m_pIn, nullptr), S_OK);
    EXPECT_EQ(m_pOut->m_cInitAllocator, 1);
    ASSERT_NE(m_pOut->Allocator(), nullptr);
    // The receiver has taken over the output pin's allocator in place of its own.
    EXPECT_EQ(m_pOut->Allocator(), m_pIn->Allocator());
}

TEST_F(BasePinsConnectionTest, OutputPinRefusesAPeerWithoutMemInputPin)
{
    auto* pPlain = m_pInFilter->Add(new CTestPin(m_pInFilter, L"Plain", PINDIR_INPUT));
    // The type suits both sides, so the missing IMemInputPin is what makes the connection fail.
    pPlain->m_Accepted = {VideoType()};
    const CMediaType mt = VideoType();
    EXPECT_EQ(m_pOut->Connect(pPlain, &mt), E_NOINTERFACE);
    EXPECT_FALSE(m_pOut->IsConnected());
    EXPECT_FALSE(pPlain->IsConnected());
    // The reference taken during the attempt has to be given back although the connection failed.
    EXPECT_EQ(pPlain->Refs(), 1);
}

TEST_F(BasePinsConnectionTest, UnconnectedOutputPinDeliversNothing)
{
    IMediaSample* pSample = nullptr;
    EXPECT_EQ(m_pOut->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pSample, nullptr);
    // A null sample will do here, because the missing connection is noticed before the sample is
    // used.
    EXPECT_EQ(m_pOut->Deliver(nullptr), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(m_pOut->DeliverEndOfStream(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(m_pOut->DeliverBeginFlush(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(m_pOut->DeliverEndFlush(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(m_pOut->DeliverNewSegment(0, 1, 1.0), VFW_E_NOT_CONNECTED);
}

}  // namespace
