/*
 * Drives a class factory through DllGetClassObjectFromTemplates and CreateInstance, using one
 * template whose creation function builds a CTestThing or fails in the way g_creation asks.
 * CTestThing counts its constructions and destructions in two globals, and the fixture compares
 * them once the factory is released, so a leaked object fails the test that made it. The tests
 * outside the fixture call the entry functions directly and do not get its reset of the globals.
 * The unload test also needs a process with no live base objects, because the object count and the
 * server lock are shared by all tests.
 */
#include <gtest/gtest.h>

#include "baseclasses/ClassFactory.h"

namespace {

constexpr CLSID CLSID_TestObject = {0x1D5A0101, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 1, 1}};
constexpr CLSID CLSID_Other = {0x1D5A0102, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 1, 2}};
constexpr GUID IID_ITestThing = {0x1D5A0103, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 1, 3}};

struct ITestThing : IUnknown {
    virtual int Value() = 0;
};

// Changed by the constructor and destructor of CTestThing; equal values mean that no test object
// is alive.
int g_destroyed = 0;
int g_created = 0;

// ITestThing brings an IUnknown of its own, which DECLARE_IUNKNOWN implements by forwarding to the
// owner. In an aggregated instance, references taken through ITestThing therefore count on the
// outer object.
class CTestThing : public CUnknown, public ITestThing {
public:
    explicit CTestThing(LPUNKNOWN pUnkOuter) : CUnknown(L"TestThing", pUnkOuter) { ++g_created; }
    ~CTestThing() override { ++g_destroyed; }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_ITestThing)
            return GetInterface(static_cast<ITestThing*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    int Value() override { return 42; }
};

// What the creation function does next; the tests set it.
enum class Creation { Succeed, NullWithFailure, NullWithSuccess, ObjectWithFailure };
// Global because CreateTestThing is called through a plain function pointer in the template and
// receives nothing but the outer and the result.
Creation g_creation = Creation::Succeed;
LPUNKNOWN g_lastOuter = nullptr;

CUnknown* CreateTestThing(LPUNKNOWN pUnkOuter, HRESULT* phr)
{
    // The factory has to pass in a success code, since the successful paths below leave *phr
    // untouched.
    EXPECT_EQ(*phr, S_OK);
    g_lastOuter = pUnkOuter;
    switch (g_creation) {
    case Creation::NullWithFailure:
        *phr = VFW_E_RUNTIME_ERROR;
        return nullptr;
    // Leaves *phr at S_OK, so the null pointer is the factory's one sign of failure; the test
    // expects E_OUTOFMEMORY for it.
    case Creation::NullWithSuccess:
        return nullptr;
    // Hands back a real object along with an error. The factory then owns an object it must delete
    // while still reporting E_ABORT.
    case Creation::ObjectWithFailure:
        *phr = E_ABORT;
        return new CTestThing(pUnkOuter);
    case Creation::Succeed:
        break;
    }
    return new CTestThing(pUnkOuter);
}

const CFactoryTemplate kTemplates[] = {
    {L"Test Thing", &CLSID_TestObject, CreateTestThing, nullptr, nullptr},
};
constexpr int kTemplateCount = 1;

class ClassFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The globals keep whatever the previous test left in them, so they are reset before the
        // factory can create anything.
        g_creation = Creation::Succeed;
        g_created = g_destroyed = 0;
        g_lastOuter = nullptr;
        ASSERT_EQ(DllGetClassObjectFromTemplates(kTemplates, kTemplateCount, CLSID_TestObject, IID_IClassFactory,
                                                 reinterpret_cast<void**>(&m_pFactory)),
                  S_OK);
    }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp has failed, and the factory pointer may
        // then still be null.
        if (m_pFactory)
            m_pFactory->Release();
        EXPECT_EQ(g_created, g_destroyed);
    }

    IClassFactory* m_pFactory = nullptr;
};

TEST_F(ClassFactoryTest, CreatesObjectWithRequestedInterface)
{
    ITestThing* pThing = nullptr;
    ASSERT_EQ(m_pFactory->CreateInstance(nullptr, IID_ITestThing, reinterpret_cast<void**>(&pThing)), S_OK);
    EXPECT_EQ(pThing->Value(), 42);
    // The caller holds the one reference left after CreateInstance, so this Release reaches zero
    // and deletes the object.
    EXPECT_EQ(pThing->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ClassFactoryTest, ConstructionFailuresAreReportedAndObjectDeleted)
{
    struct Case {
        Creation creation;
        HRESULT expected;
    };
    const Case cases[] = {
        {Creation::NullWithFailure, VFW_E_RUNTIME_ERROR},
        {Creation::NullWithSuccess, E_OUTOFMEMORY},
        {Creation::ObjectWithFailure, E_ABORT},
    };
    for (const Case& c : cases) {
        g_creation = c.creation;
        // Starts as a non-null value, its own address, so that finding null afterwards proves the
        // factory cleared the output.
        void* pv = &pv;
        EXPECT_EQ(m_pFactory->CreateInstance(nullptr, IID_IUnknown, &pv), c.expected);
        EXPECT_EQ(pv, nullptr);
        // The counts run on over the loop: 0 and 0 after the two null cases, then 1 and 1 once the
        // object returned with E_ABORT has been deleted.
        EXPECT_EQ(g_created, g_destroyed);
    }
}

TEST_F(ClassFactoryTest, UnsupportedInterfaceDeletesNewObject)
{
    void* pv = &pv;
    // The refusal comes from the object's own QueryInterface, so one object is built first and
    // must be gone again when the call returns.
    EXPECT_EQ(m_pFactory->CreateInstance(nullptr, IID_IPin, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(g_created, 1);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(m_pFactory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ClassFactoryTest, AggregationOnlyForIUnknown)
{
    // Built without the factory, yet it accounts for the one creation expected below. A new object
    // has a count of zero, so the AddRef is needed before anything can take and drop a reference.
    auto* pOuter = new CTestThing(nullptr);
    IUnknown* pOuterUnknown = pOuter->GetOwner();
    pOuterUnknown->AddRef();

    void* pv = &pv;
    EXPECT_EQ(m_pFactory->CreateInstance(pOuterUnknown, IID_ITestThing, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(g_created, 1);  // the refusal comes before any construction

    IUnknown* pInner = nullptr;
    ASSERT_EQ(m_pFactory->CreateInstance(pOuterUnknown, IID_IUnknown, reinterpret_cast<void**>(&pInner)), S_OK);
    EXPECT_EQ(g_lastOuter, pOuterUnknown);
    // The inner's non-delegating IUnknown: a query on it reaches the inner object.
    ITestThing* pInnerThing = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&pInnerThing)), S_OK);
    // The query raised the outer from 1 to 2 and this brings it back to 1. The inner's own count
    // stays at 1, which the next Release takes to zero.
    pInnerThing->Release();  // counted on the outer
    EXPECT_EQ(pInner->Release(), 0u);
    // The outer goes last, because the inner forwards to it for as long as it lives.
    EXPECT_EQ(pOuterUnknown->Release(), 0u);
}

TEST(ClassFactoryEntryTest, ClassObjectRequestsAreChecked)
{
    void* pv = &pv;
    EXPECT_EQ(DllGetClassObjectFromTemplates(kTemplates, kTemplateCount, CLSID_Other, IID_IClassFactory, &pv),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    pv = &pv;
    EXPECT_EQ(DllGetClassObjectFromTemplates(kTemplates, kTemplateCount, CLSID_TestObject, IID_IPin, &pv),
              E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(DllGetClassObjectFromTemplates(kTemplates, kTemplateCount, CLSID_TestObject, IID_IUnknown, nullptr),
              E_POINTER);

    IUnknown* pUnknown = nullptr;
    ASSERT_EQ(DllGetClassObjectFromTemplates(kTemplates, kTemplateCount, CLSID_TestObject, IID_IUnknown,
                                             reinterpret_cast<void**>(&pUnknown)),
              S_OK);
    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(pUnknown->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
    // Both pointers lead to the same factory object, so releasing one leaves a count of 1 and
    // releasing the other deletes it.
    EXPECT_EQ(pFactory->Release(), 1u);
    EXPECT_EQ(pUnknown->Release(), 0u);
}

TEST(ClassFactoryEntryTest, CanUnloadOnlyWithoutLiveObjectsOrLocks)
{
    ASSERT_EQ(CBaseObject::ObjectsActive(), 0) << "an earlier test left objects alive";
    EXPECT_EQ(DllCanUnloadNowFromTemplates(), S_OK);

    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(DllGetClassObjectFromTemplates(kTemplates, kTemplateCount, CLSID_TestObject, IID_IClassFactory,
                                             reinterpret_cast<void**>(&pFactory)),
              S_OK);
    EXPECT_EQ(DllCanUnloadNowFromTemplates(), S_FALSE);  // the factory is an object too

    // Set here because this test has no fixture, and an earlier test may have left a failing mode
    // behind.
    g_creation = Creation::Succeed;
    IUnknown* pObject = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pObject)), S_OK);
    // Locked twice to show that locks are counted: one unlock must not be enough to allow
    // unloading.
    EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
    EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
    pFactory->Release();
    EXPECT_EQ(DllCanUnloadNowFromTemplates(), S_FALSE);
    pObject->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
    EXPECT_EQ(DllCanUnloadNowFromTemplates(), S_FALSE);  // still locked twice

    // Unlocking needs no live factory: the count belongs to the module.
    {
        // Lives on the stack and takes no references, so the end of the block destroys it and not
        // a Release. Until then it counts as an active object.
        CClassFactory unlocker(&kTemplates[0]);
        EXPECT_EQ(unlocker.LockServer(FALSE), S_OK);
        EXPECT_EQ(CClassFactory::IsLocked(), TRUE);
        EXPECT_EQ(unlocker.LockServer(FALSE), S_OK);
        EXPECT_EQ(CClassFactory::IsLocked(), FALSE);
        EXPECT_EQ(DllCanUnloadNowFromTemplates(), S_FALSE);  // the unlocker itself is alive
    }
    EXPECT_EQ(DllCanUnloadNowFromTemplates(), S_OK);
}

}  // namespace
