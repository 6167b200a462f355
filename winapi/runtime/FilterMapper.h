// The filter mapper: keeps filter records (name, merit, pins, media types) in the
// registry, under HKEY_CLASSES_ROOT
//   CLSID\{category}\Instance\{instance}          "FriendlyName", "CLSID", "Merit"
//     Pins\<pin name>                             "IsRendered", "IsOutput", "AllowedZero",
//                                                 "AllowedMany", "ConnectsToFilter", "ConnectsToPin"
//       Types\<n>                                 "MajorType", "SubType"
// The category is CLSID_LegacyAmFilterCategory unless a caller names another; the
// instance key is the filter's class identifier unless a caller names another.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "winapi/Interfaces.h"

// A system object of its own, as the platform's is: it stands on the interfaces
// alone and is reached through CoCreateInstance. One object identity: IUnknown is
// its IFilterMapper2. It is not aggregatable.
class CFilterMapper final : public IFilterMapper2, public IFilterMapper {
public:
    // The factory function of the built-in class (CLSID_FilterMapper2 and
    // CLSID_FilterMapper): CLASS_E_NOAGGREGATION for any outer object,
    // E_NOINTERFACE for an interface it lacks, E_OUTOFMEMORY.
    static HRESULT CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv);

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IFilterMapper2
    // Records the category under the platform's category of categories
    // ({DA4E3DA0-D07D-11D0-BD50-00A0C911CE86}) with "FriendlyName", "CLSID" and "Merit".
    HRESULT CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the filter is not registered.
    HRESULT UnregisterFilter(const CLSID* pclsidCategory, LPCWSTR szInstance, REFCLSID Filter) override;
    // Only version-1 records; a new registration replaces an earlier one entirely.
    // No moniker is made: *ppMoniker, when asked for, is set to null.
    HRESULT RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
                           LPCWSTR szInstance, const REGFILTER2* prf2) override;
    // E_NOTIMPL: graphs here are built filter by filter, never by matching.
    HRESULT EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) override;

    // IFilterMapper (records in the default category, same layout)
    HRESULT RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit) override;
    HRESULT RegisterFilterInstance(CLSID clsid, LPCWSTR Name, CLSID* MRId) override;
    HRESULT RegisterPin(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                        CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) override;
    HRESULT RegisterPinType(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType) override;
    HRESULT UnregisterFilter(CLSID Filter) override;
    HRESULT UnregisterFilterInstance(CLSID MRId) override;
    HRESULT UnregisterPin(CLSID Filter, LPCWSTR Name) override;
    // E_NOTIMPL, as above.
    HRESULT EnumMatchingFilters(IEnumRegFilters** ppEnum, DWORD dwMerit, BOOL bInputNeeded, CLSID clsInMaj,
                                CLSID clsInSub, BOOL bRender, BOOL bOututNeeded, CLSID clsOutMaj,
                                CLSID clsOutSub) override;

private:
    CFilterMapper() = default;
    ~CFilterMapper() = default;

    std::atomic<ULONG> m_cRef{1};
};

struct RegisteredPinType {
    CLSID majorType;
    CLSID subType;
};

struct RegisteredPin {
    std::wstring name;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    CLSID connectsToFilter;
    std::wstring connectsToPin;
    std::vector<RegisteredPinType> types;  // in registration order
};

struct RegisteredFilter {
    CLSID clsid;
    std::wstring name;
    DWORD merit;
    std::vector<RegisteredPin> pins;  // in the registry's order: by name
};

// The filter records of a category (null: CLSID_LegacyAmFilterCategory). No record
// at all is S_OK with an empty list; a registry failure is HRESULT_FROM_WIN32 of it.
HRESULT ListRegisteredFilters(std::vector<RegisteredFilter>* out, const CLSID* pclsidCategory = nullptr);
