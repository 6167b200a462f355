/*
 * Checks the reference counting and interface lookup of CUnknown, standing alone, aggregated and
 * used from several threads. COuter builds a CInner inside itself and passes queries for
 * ITestInner on to it, while calls on the inner's interface go back to the outer, so the
 * references clients take through either one are counted on the outer. Objects start with a count
 * of zero, and a test must take a first reference before anything is released. Leaks show up by
 * comparing CBaseObject::ObjectsActive with a value read at the start of the test, as that count
 * covers the whole process.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baseclasses/ComBase.h"

namespace {

// Interfaces of the test objects only.
constexpr GUID IID_ITestInner = {0x1D5A0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID IID_ITestOuter = {0x1D5A0002, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};

struct ITestInner : IUnknown {
    virtual int InnerValue() = 0;
};
struct ITestOuter : IUnknown {
    virtual int OuterValue() = 0;
};

// Works alone when pUnkOuter is null and as an aggregated part otherwise; the same code serves
// both, since the owner decides where references go.
class CInner : public CUnknown, public ITestInner {
public:
    explicit CInner(LPUNKNOWN pUnkOuter) : CUnknown(L"Inner", pUnkOuter) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_ITestInner)
            return GetInterface(static_cast<ITestInner*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    int InnerValue() override { return 7; }
    // Reads the object's own counter, which tells inner and outer apart where AddRef and Release
    // would both act on the outer.
    LONG RefCount() const { return m_cRef; }
};

// Aggregates a CInner and exposes ITestInner as its own.
class COuter : public CUnknown, public ITestOuter {
public:
    COuter() : CUnknown(L"Outer", nullptr)
    {
        // The inner keeps a pointer to its owner without counting it. A counted one would form a
        // cycle, and the outer could not reach zero.
        m_pInner = new CInner(GetOwner());
        m_pInnerUnknown = m_pInner->GetNonDelegatingUnknown();
        // Taken on the non-delegating IUnknown, so it counts on the inner. Through the delegating
        // one it would land on the outer, which would then keep itself alive.
        m_pInnerUnknown->AddRef();
    }
    // Drops the one reference the inner has of its own, which deletes it together with the outer.
    ~COuter() override { m_pInnerUnknown->Release(); }
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_ITestOuter)
            return GetInterface(static_cast<ITestOuter*>(this), ppv);
        // Asks the inner's non-delegating IUnknown, which looks at the inner's own interfaces. The
        // delegating version would come straight back here and recurse.
        if (riid == IID_ITestInner)
            return m_pInnerUnknown->QueryInterface(riid, ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    int OuterValue() override { return 11; }
    LONG RefCount() const { return m_cRef; }
    CInner* Inner() const { return m_pInner; }

private:
    CInner* m_pInner;
    IUnknown* m_pInnerUnknown;
};

TEST(ComBaseTest, OwnObjectCountsReferencesAndDeletesAtZero)
{
    const LONG before = CBaseObject::ObjectsActive();
    auto* pObject = new CInner(nullptr);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
    // With no outer given, the object is its own owner.
    EXPECT_EQ(pObject->GetOwner(), pObject->GetNonDelegatingUnknown());

    ITestInner* pInner = nullptr;
    ASSERT_EQ(pObject->GetOwner()->QueryInterface(IID_ITestInner, reinterpret_cast<void**>(&pInner)), S_OK);
    EXPECT_EQ(pInner->InnerValue(), 7);
    // The query supplied the first reference, taking the count from 0 to 1.
    EXPECT_EQ(pObject->RefCount(), 1);

    IUnknown* pUnknown = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnknown)), S_OK);
    // A query for IUnknown gives the same pointer whichever interface it starts from, as COM
    // identity requires.
    EXPECT_EQ(pUnknown, pObject->GetNonDelegatingUnknown());
    // The IUnknown query made it 2, so this gives 3 and the two releases give 2 and 1.
    EXPECT_EQ(pInner->AddRef(), 3u);
    EXPECT_EQ(pInner->Release(), 2u);
    EXPECT_EQ(pUnknown->Release(), 1u);

    void* pNone = &pNone;
    // A refused query must add no reference; the last Release below would otherwise return 1.
    EXPECT_EQ(pInner->QueryInterface(IID_ITestOuter, &pNone), E_NOINTERFACE);
    EXPECT_EQ(pNone, nullptr);
    EXPECT_EQ(pInner->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(pInner->Release(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(ComBaseTest, AggregatedInnerDelegatesToOuter)
{
    const LONG before = CBaseObject::ObjectsActive();
    auto* pOuter = new COuter();
    pOuter->NonDelegatingAddRef();
    // Creating the outer makes two base objects, itself and its inner.
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 2);
    EXPECT_EQ(pOuter->Inner()->GetOwner(), pOuter->GetNonDelegatingUnknown());

    ITestInner* pInner = nullptr;
    ASSERT_EQ(pOuter->QueryInterface(IID_ITestInner, reinterpret_cast<void**>(&pInner)), S_OK);
    EXPECT_EQ(pInner->InnerValue(), 7);
    // The reference the outer hands out through the inner interface is the outer's.
    EXPECT_EQ(pOuter->RefCount(), 2);
    EXPECT_EQ(pOuter->Inner()->RefCount(), 1);

    // The inner object's QueryInterface answers with the outer's interfaces.
    ITestOuter* pOuterItf = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_ITestOuter, reinterpret_cast<void**>(&pOuterItf)), S_OK);
    EXPECT_EQ(pOuterItf->OuterValue(), 11);
    IUnknown* pIdentity = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)), S_OK);
    EXPECT_EQ(pIdentity, pOuter->GetNonDelegatingUnknown());
    // One reference from the start plus pInner, pOuterItf and pIdentity makes 4, all on the outer,
    // while the inner stays at the 1 its outer holds.
    EXPECT_EQ(pOuter->RefCount(), 4);
    EXPECT_EQ(pOuter->Inner()->RefCount(), 1);

    pIdentity->Release();
    pOuterItf->Release();
    pInner->Release();
    EXPECT_EQ(pOuter->RefCount(), 1);
    EXPECT_EQ(pOuter->GetOwner()->Release(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

// Takes and drops a reference to itself while being destroyed.
class CSelfReferencingOnDestroy : public CUnknown {
public:
    explicit CSelfReferencingOnDestroy(int* pDestroyed) : CUnknown(L"SelfRef", nullptr), m_pDestroyed(pDestroyed) {}
    ~CSelfReferencingOnDestroy() override
    {
        // The count has already reached zero when the destructor runs. Unless the release path
        // guards it first, this pair would go from 0 to 1 and back to 0 and start a second delete.
        GetOwner()->AddRef();
        GetOwner()->Release();
        ++*m_pDestroyed;
    }

private:
    int* m_pDestroyed;
};

TEST(ComBaseTest, ReferenceTakenInDestructorDoesNotDeleteTwice)
{
    int destroyed = 0;
    auto* pObject = new CSelfReferencingOnDestroy(&destroyed);
    pObject->NonDelegatingAddRef();
    EXPECT_EQ(pObject->NonDelegatingRelease(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(ComBaseTest, ConcurrentAddRefReleaseKeepsCount)
{
    const LONG before = CBaseObject::ObjectsActive();
    auto* pObject = new CInner(nullptr);
    IUnknown* pUnknown = pObject->GetOwner();
    // Held for the whole run, so that no thread's Release can reach zero and delete the object
    // under the others.
    pUnknown->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([pUnknown] {
            for (int i = 0; i < 20000; ++i) {
                pUnknown->AddRef();
                pUnknown->Release();
            }
        });
    for (std::thread& t : threads)
        t.join();
    // After 4 times 20000 balanced pairs only the first reference may remain; a lost update would
    // leave another number.
    EXPECT_EQ(pObject->RefCount(), 1);
    EXPECT_EQ(pUnknown->Release(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

}  // namespace
