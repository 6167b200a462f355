// The filter mapper over the registry.
#include "winapi/runtime/FilterMapper.h"

#include <algorithm>
#include <cwchar>
#include <new>

#include "winapi/Registry.h"

namespace {

// The platform's category of categories.
constexpr GUID kCategoryOfCategories = {0xDA4E3DA0, 0xD07D, 0x11D0, {0xBD, 0x50, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

// Closes the key it holds.
class CRegKey {
public:
    CRegKey() = default;
    ~CRegKey()
    {
        if (m_hKey)
            RegCloseKey(m_hKey);
    }
    // Copying is deleted because two copies would hold the same handle and both destructors would
    // close it.
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Use each object for one key: Create and Open store the new handle in m_hKey without closing
    // one already held there.
    LONG Create(HKEY parent, const std::wstring& path)
    {
        // A key that already exists is opened with its values and subkeys intact, and missing
        // parent keys in the path are created on the way. The writers below rely on the latter for
        // Pins and Types.
        return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_hKey, nullptr);
    }
    LONG Open(HKEY parent, const std::wstring& path, REGSAM sam = KEY_READ)
    {
        return RegOpenKeyExW(parent, path.c_str(), 0, sam, &m_hKey);
    }
    // Lets the object be passed where the registry calls take an HKEY. Ownership stays here, so
    // the handle is valid only while the object lives.
    operator HKEY() const { return m_hKey; }

private:
    HKEY m_hKey = nullptr;
};

// Turns a registry status into the HRESULT the COM methods return. For example
// ERROR_FILE_NOT_FOUND, which is 2, becomes 0x80070002.
HRESULT FromWin32(LONG r) { return r == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(r); }

// Builds the one path that registration, removal and lookup all share, relative to
// HKEY_CLASSES_ROOT. A null or empty szInstance selects the filter's own identifier as the key
// name, so a record made under a custom instance name is found again only with that same name.
std::wstring InstancePath(const CLSID* pclsidCategory, LPCWSTR szInstance, REFCLSID filter)
{
    const CLSID& category = pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    return L"CLSID\\" + GuidToString(category) + L"\\Instance\\" +
           ((szInstance && *szInstance) ? std::wstring(szInstance) : GuidToString(filter));
}

// A pin name becomes one key name: it must be non-empty and hold no backslash.
bool ValidKeyName(LPCWSTR name) { return name && *name && !std::wcschr(name, L'\\'); }

LONG SetString(HKEY k, LPCWSTR name, const std::wstring& text)
{
    const std::vector<BYTE> data = RegStringData(text.c_str());
    return RegSetValueExW(k, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

LONG SetDword(HKEY k, LPCWSTR name, DWORD value)
{
    // REG_DWORD is stored lowest byte first, so 0x00200000 is written as 00 00 20 00. GetDword
    // puts the bytes together in the same order.
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                          static_cast<BYTE>(value >> 24)};
    return RegSetValueExW(k, name, 0, REG_DWORD, data, 4);
}

// *out is assigned only on success, so callers set their default beforehand and may ignore the
// result.
LONG GetString(HKEY k, LPCWSTR name, std::wstring* out)
{
    DWORD type = 0;
    DWORD cb = 0;
    // With no buffer the call yields just the type and the size in bytes, which sizes the buffer
    // for the second read.
    LONG r = RegQueryValueExW(k, name, nullptr, &type, nullptr, &cb);
    if (r != ERROR_SUCCESS)
        return r;
    // REG_EXPAND_SZ text is accepted too, but its environment references are not expanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    std::vector<BYTE> data(cb);
    // cb is updated to the bytes really read. If the value has grown since the size query, the
    // call fails with ERROR_MORE_DATA and that goes to the caller.
    r = RegQueryValueExW(k, name, nullptr, nullptr, data.data(), &cb);
    if (r != ERROR_SUCCESS)
        return r;
    *out = RegStringFromData(data.data(), cb);
    return ERROR_SUCCESS;
}

// As with GetString, a failed read leaves *out untouched. ReadFilter depends on this for its
// default merit.
LONG GetDword(HKEY k, LPCWSTR name, DWORD* out)
{
    DWORD type = 0;
    BYTE data[4];
    // The size goes in as the buffer's capacity and comes back as the value's length. A longer
    // value fails in the call itself, a shorter one at the length check.
    DWORD cb = sizeof data;
    const LONG r = RegQueryValueExW(k, name, nullptr, &type, data, &cb);
    if (r != ERROR_SUCCESS)
        return r;
    if (type != REG_DWORD || cb != 4)
        return ERROR_INVALID_DATA;
    *out = data[0] | (static_cast<DWORD>(data[1]) << 8) | (static_cast<DWORD>(data[2]) << 16) |
           (static_cast<DWORD>(data[3]) << 24);
    return ERROR_SUCCESS;
}

// Names of the subkeys of a key.
LONG SubkeyNames(HKEY k, std::vector<std::wstring>* out)
{
    out->clear();
    std::vector<wchar_t> name(256);
    for (DWORD i = 0;;) {
        // Reset on each pass, because the call takes the capacity in characters and replaces it
        // with the name's length, without the terminating null.
        DWORD cch = static_cast<DWORD>(name.size());
        const LONG r = RegEnumKeyExW(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (r == ERROR_MORE_DATA) {
            // The index does not advance here, so the same subkey is read again with a larger
            // buffer. Doubling, for instance from 256 to 512 characters, makes sure that each
            // retry has more room.
            name.resize(std::max<std::size_t>(cch, name.size() * 2));
            continue;
        }
        if (r != ERROR_SUCCESS)
            return r;
        out->emplace_back(name.data(), cch);
        ++i;
    }
}

// "0", "1", ... as a number; -1 for any other name.
long TypeIndex(const std::wstring& name)
{
    // Nine digits reach at most 999999999, which fits a 32-bit long, so the sum below cannot
    // overflow and callers can add 1 to the result.
    if (name.empty() || name.size() > 9)
        return -1;
    long v = 0;
    for (wchar_t c : name) {
        if (c < L'0' || c > L'9')
            return -1;
        v = v * 10 + (c - L'0');
    }
    return v;
}

// Writes one numbered media type below an open pin key, creating Types if it is the first. An
// index already in use has its two values overwritten. Writing stops at the first error, which is
// returned.
LONG WritePinType(HKEY pinKey, long index, REFCLSID major, REFCLSID sub)
{
    CRegKey type;
    LONG r = type.Create(pinKey, L"Types\\" + std::to_wstring(index));
    if (r == ERROR_SUCCESS)
        r = SetString(type, L"MajorType", GuidToString(major));
    if (r == ERROR_SUCCESS)
        r = SetString(type, L"SubType", GuidToString(sub));
    return r;
}

// Creates Pins\<name> in *pin and writes the pin's values.
LONG WritePin(HKEY filterKey, LPCWSTR name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
              REFCLSID connectsToFilter, LPCWSTR connectsToPin, CRegKey& pin)
{
    // The key stays open in the caller's object so that media types can be added below it. A pin
    // that already exists keeps its Types subkey; only the values written here change.
    LONG r = pin.Create(filterKey, std::wstring(L"Pins\\") + name);
    if (r == ERROR_SUCCESS)
        r = SetDword(pin, L"IsRendered", bRendered ? 1 : 0);
    if (r == ERROR_SUCCESS)
        r = SetDword(pin, L"IsOutput", bOutput ? 1 : 0);
    if (r == ERROR_SUCCESS)
        r = SetDword(pin, L"AllowedZero", bZero ? 1 : 0);
    if (r == ERROR_SUCCESS)
        r = SetDword(pin, L"AllowedMany", bMany ? 1 : 0);
    if (r == ERROR_SUCCESS)
        r = SetString(pin, L"ConnectsToFilter", GuidToString(connectsToFilter));
    // A null pin name is stored as an empty string, so the value exists in either case.
    if (r == ERROR_SUCCESS)
        r = SetString(pin, L"ConnectsToPin", connectsToPin ? connectsToPin : L"");
    return r;
}

// Shared by filters and categories, whose records have the same three values. The first failed
// write ends the sequence and is returned.
LONG WriteFilterValues(HKEY k, REFCLSID clsid, LPCWSTR name, DWORD merit)
{
    LONG r = SetString(k, L"FriendlyName", name);
    if (r == ERROR_SUCCESS)
        r = SetString(k, L"CLSID", GuidToString(clsid));
    if (r == ERROR_SUCCESS)
        r = SetDword(k, L"Merit", merit);
    return r;
}

// Deletes the key with everything below it. Unlike RemoveIfPresent it reports a missing key as an
// error, which is how the unregister methods tell that nothing was registered.
HRESULT DeleteRecord(const std::wstring& path)
{
    return FromWin32(RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str()));
}

// Removes an earlier record; a missing one is no failure.
LONG RemoveIfPresent(const std::wstring& path)
{
    const LONG r = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
}

// Reads leniently: a missing or wrongly typed value becomes FALSE, a null identifier or an empty
// string. Failing to open the pin, or to open or list its types, is an error, except that a
// missing Types key means no types.
HRESULT ReadPin(HKEY pinsKey, const std::wstring& name, RegisteredPin* pin)
{
    CRegKey k;
    LONG r = k.Open(pinsKey, name);
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    pin->name = name;
    DWORD v = 0;
    // v counts only when the read succeeded; a failed read leaves the previous flag's value in it,
    // and the test of the status keeps that from leaking into this flag.
    pin->bRendered = GetDword(k, L"IsRendered", &v) == ERROR_SUCCESS && v ? TRUE : FALSE;
    pin->bOutput = GetDword(k, L"IsOutput", &v) == ERROR_SUCCESS && v ? TRUE : FALSE;
    pin->bZero = GetDword(k, L"AllowedZero", &v) == ERROR_SUCCESS && v ? TRUE : FALSE;
    pin->bMany = GetDword(k, L"AllowedMany", &v) == ERROR_SUCCESS && v ? TRUE : FALSE;
    std::wstring text;
    pin->connectsToFilter = GUID_NULL;
    if (GetString(k, L"ConnectsToFilter", &text) == ERROR_SUCCESS)
        GuidFromString(text, &pin->connectsToFilter);
    pin->connectsToPin.clear();
    GetString(k, L"ConnectsToPin", &pin->connectsToPin);

    pin->types.clear();
    CRegKey types;
    r = types.Open(k, L"Types");
    if (r == ERROR_FILE_NOT_FOUND)
        return S_OK;
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    std::vector<std::wstring> names;
    if ((r = SubkeyNames(types, &names)) != ERROR_SUCCESS)
        return FromWin32(r);
    // The registry lists "10" before "2": order the types by their number.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::wstring& a, const std::wstring& b) { return TypeIndex(a) < TypeIndex(b); });
    // Names that are not numbers have index -1, so they come first, in registry order, and are
    // still read.
    for (const std::wstring& n : names) {
        CRegKey t;
        // A type that cannot be opened is left out, and the rest of the pin is still returned.
        if (t.Open(types, n) != ERROR_SUCCESS)
            continue;
        RegisteredPinType type{GUID_NULL, GUID_NULL};
        if (GetString(t, L"MajorType", &text) == ERROR_SUCCESS)
            GuidFromString(text, &type.majorType);
        if (GetString(t, L"SubType", &text) == ERROR_SUCCESS)
            GuidFromString(text, &type.subType);
        pin->types.push_back(type);
    }
    return S_OK;
}

HRESULT ReadFilter(HKEY instanceKey, const std::wstring& name, RegisteredFilter* f)
{
    CRegKey k;
    LONG r = k.Open(instanceKey, name);
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    f->clsid = GUID_NULL;
    std::wstring text;
    // The stored value comes first because the instance key may carry a name other than the class
    // identifier. The key name serves only when the value is missing or does not parse.
    if (GetString(k, L"CLSID", &text) != ERROR_SUCCESS || !GuidFromString(text, &f->clsid))
        GuidFromString(name, &f->clsid);
    f->name.clear();
    GetString(k, L"FriendlyName", &f->name);
    // Stays 0 when the record has no readable "Merit".
    f->merit = 0;
    GetDword(k, L"Merit", &f->merit);

    f->pins.clear();
    CRegKey pins;
    r = pins.Open(k, L"Pins");
    // A filter registered without pins has no Pins key, which is a valid record.
    if (r == ERROR_FILE_NOT_FOUND)
        return S_OK;
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    std::vector<std::wstring> names;
    if ((r = SubkeyNames(pins, &names)) != ERROR_SUCCESS)
        return FromWin32(r);
    for (const std::wstring& n : names) {
        RegisteredPin pin;
        const HRESULT hr = ReadPin(pins, n, &pin);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            continue;  // removed meanwhile
        if (FAILED(hr))
            return hr;
        f->pins.push_back(std::move(pin));
    }
    return S_OK;
}

}  // namespace

HRESULT CFilterMapper::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    auto* p = new (std::nothrow) CFilterMapper();
    if (!p)
        return E_OUTOFMEMORY;
    // The creation reference deletes the object when the query fails.
    const HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

HRESULT CFilterMapper::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFilterMapper2)
        *ppv = static_cast<IFilterMapper2*>(this);
    else if (riid == IID_IFilterMapper)
        *ppv = static_cast<IFilterMapper*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CFilterMapper::AddRef() { return ++m_cRef; }

ULONG CFilterMapper::Release()
{
    const ULONG n = --m_cRef;
    if (n == 0)
        delete this;
    return n;
}

// IFilterMapper2

HRESULT CFilterMapper::CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description)
{
    if (!Description)
        return E_POINTER;
    CRegKey k;
    // The category takes the filter's place in the path, so its key is named by its own
    // identifier. Creating it again overwrites the three values.
    LONG r = k.Create(HKEY_CLASSES_ROOT, InstancePath(&kCategoryOfCategories, nullptr, clsidCategory));
    if (r == ERROR_SUCCESS)
        r = WriteFilterValues(k, clsidCategory, Description, dwCategoryMerit);
    return FromWin32(r);
}

// Pass the same category and instance name as at registration, since they make up the path. The
// pins and types go with the record.
HRESULT CFilterMapper::UnregisterFilter(const CLSID* pclsidCategory, LPCWSTR szInstance, REFCLSID Filter)
{
    return DeleteRecord(InstancePath(pclsidCategory, szInstance, Filter));
}

HRESULT CFilterMapper::RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker,
                                      const CLSID* pclsidCategory, LPCWSTR szInstance, const REGFILTER2* prf2)
{
    // Cleared before the checks, so the caller finds null on failure as well.
    if (ppMoniker)
        *ppMoniker = nullptr;
    if (!Name || !prf2)
        return E_POINTER;
    // In REGFILTER2 the pin array is a union whose layout depends on the version; cPins and rgPins
    // as used below belong to version 1.
    if (prf2->dwVersion != 1)
        return E_INVALIDARG;
    if (prf2->cPins && !prf2->rgPins)
        return E_POINTER;
    // Every pin is checked before the registry is touched, so a bad argument leaves an earlier
    // record as it was.
    for (ULONG i = 0; i < prf2->cPins; ++i) {
        const REGFILTERPINS& pin = prf2->rgPins[i];
        if (!ValidKeyName(pin.strName) || (pin.nMediaTypes && !pin.lpMediaType))
            return E_INVALIDARG;
    }

    const std::wstring path = InstancePath(pclsidCategory, szInstance, clsidFilter);
    // The record is replaced in one write of the registry: no reader ever sees
    // half of it.
    CRegistryBatch batch;
    // Creating the key would only open an existing one, and pins or types of the earlier
    // registration would survive next to the new ones.
    LONG r = RemoveIfPresent(path);
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    CRegKey filter;
    r = filter.Create(HKEY_CLASSES_ROOT, path);
    if (r == ERROR_SUCCESS)
        r = WriteFilterValues(filter, clsidFilter, Name, prf2->dwMerit);
    // Both loops test r, so the first failed write ends them and reaches the cleanup below. Each
    // pin key closes at the end of its pass.
    for (ULONG i = 0; r == ERROR_SUCCESS && i < prf2->cPins; ++i) {
        const REGFILTERPINS& p = prf2->rgPins[i];
        CRegKey pin;
        r = WritePin(filter, p.strName, p.bRendered, p.bOutput, p.bZero, p.bMany,
                     p.clsConnectsToFilter ? *p.clsConnectsToFilter : GUID_NULL, p.strConnectsToPin, pin);
        // Types are numbered from 0 in array order: three types give Types\0, Types\1 and Types\2.
        // ReadPin sorts by these numbers to restore the order.
        for (UINT t = 0; r == ERROR_SUCCESS && t < p.nMediaTypes; ++t) {
            const REGPINTYPES& type = p.lpMediaType[t];
            r = WritePinType(pin, static_cast<long>(t), type.clsMajorType ? *type.clsMajorType : GUID_NULL,
                             type.clsMinorType ? *type.clsMinorType : GUID_NULL);
        }
    }
    if (r != ERROR_SUCCESS) {
        // A half-written record would advertise pins the filter does not have.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
        // The result is dropped so that the caller gets the write error in r, the cause of the
        // failure.
        batch.Commit();
        return FromWin32(r);
    }
    // Registration succeeds only if the commit does, so its status is the method's result.
    return FromWin32(batch.Commit());
}

// IFilterMapper

HRESULT CFilterMapper::RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit)
{
    if (!Name)
        return E_POINTER;
    CRegKey k;
    // Does not delete first, unlike the IFilterMapper2 overload: registering again updates name
    // and merit and keeps the pins already there. Pins are added afterwards through RegisterPin
    // and RegisterPinType.
    LONG r = k.Create(HKEY_CLASSES_ROOT, InstancePath(nullptr, nullptr, clsid));
    if (r == ERROR_SUCCESS)
        r = WriteFilterValues(k, clsid, Name, dwMerit);
    return FromWin32(r);
}

HRESULT CFilterMapper::RegisterFilterInstance(CLSID, LPCWSTR, CLSID* MRId)
{
    if (MRId)
        *MRId = GUID_NULL;
    return E_NOTIMPL;
}

HRESULT CFilterMapper::RegisterPin(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                                   CLSID ConnectsToFilter, LPCWSTR ConnectsToPin)
{
    if (!ValidKeyName(Name))
        return E_INVALIDARG;
    CRegKey filter;
    // Opened, not created, so RegisterFilter must have come first; otherwise the result is the
    // file-not-found error. Full access is asked for because Open grants only reading by default.
    LONG r = filter.Open(HKEY_CLASSES_ROOT, InstancePath(nullptr, nullptr, Filter), KEY_ALL_ACCESS);
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    CRegKey pin;
    return FromWin32(WritePin(filter, Name, bRendered, bOutput, bZero, bMany, ConnectsToFilter, ConnectsToPin, pin));
}

HRESULT CFilterMapper::RegisterPinType(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType)
{
    if (!ValidKeyName(strName))
        return E_INVALIDARG;
    CRegKey pin;
    // The pin must already exist, so the order of calls is RegisterFilter, RegisterPin, then
    // RegisterPinType.
    LONG r = pin.Open(HKEY_CLASSES_ROOT, InstancePath(nullptr, nullptr, clsFilter) + L"\\Pins\\" + strName,
                      KEY_ALL_ACCESS);
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    // The next number after the highest one in use.
    long next = 0;
    CRegKey types;
    // When Types cannot be opened, as for a pin's first type, next stays 0 and WritePinType
    // creates the key.
    if (types.Open(pin, L"Types") == ERROR_SUCCESS) {
        std::vector<std::wstring> names;
        if ((r = SubkeyNames(types, &names)) != ERROR_SUCCESS)
            return FromWin32(r);
        // With "0", "2" and "10" present, next becomes 1, 3 and then 11; the gap is not filled, so
        // the new type sorts last. A name that is not a number gives -1 + 1 = 0 and changes
        // nothing.
        for (const std::wstring& n : names)
            next = std::max(next, TypeIndex(n) + 1);
    }
    return FromWin32(WritePinType(pin, next, clsMajorType, clsSubType));
}

HRESULT CFilterMapper::UnregisterFilter(CLSID Filter) { return DeleteRecord(InstancePath(nullptr, nullptr, Filter)); }

HRESULT CFilterMapper::UnregisterFilterInstance(CLSID) { return E_NOTIMPL; }

HRESULT CFilterMapper::UnregisterPin(CLSID Filter, LPCWSTR Name)
{
    // A backslash would make the path reach a key below the pin, and an empty name would name no
    // pin at all.
    if (!ValidKeyName(Name))
        return E_INVALIDARG;
    return DeleteRecord(InstancePath(nullptr, nullptr, Filter) + L"\\Pins\\" + Name);
}

// Opens the category's Instance key and has ReadFilter load each subkey. If a record fails with
// anything but file-not-found, the listing stops with that error, and *out keeps the records read
// before it.
HRESULT ListRegisteredFilters(std::vector<RegisteredFilter>* out, const CLSID* pclsidCategory)
{
    if (!out)
        return E_POINTER;
    out->clear();
    const CLSID& category = pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
    CRegKey instances;
    LONG r = instances.Open(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidToString(category) + L"\\Instance");
    // The Instance key comes into being with the first registration, so its absence means an empty
    // category.
    if (r == ERROR_FILE_NOT_FOUND)
        return S_OK;
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    std::vector<std::wstring> names;
    if ((r = SubkeyNames(instances, &names)) != ERROR_SUCCESS)
        return FromWin32(r);
    for (const std::wstring& n : names) {
        RegisteredFilter f;
        const HRESULT hr = ReadFilter(instances, n, &f);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            continue;  // unregistered meanwhile
        if (FAILED(hr))
            return hr;
        out->push_back(std::move(f));
    }
    return S_OK;
}

HRESULT CFilterMapper::EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD /*dwFlags*/, BOOL /*bExactMatch*/,
                                           DWORD /*dwMerit*/, BOOL /*bInputNeeded*/, DWORD /*cInputTypes*/,
                                           const GUID* /*pInputTypes*/, const REGPINMEDIUM* /*pMedIn*/,
                                           const CLSID* /*pPinCategoryIn*/, BOOL /*bRender*/, BOOL /*bOutputNeeded*/,
                                           DWORD /*cOutputTypes*/, const GUID* /*pOutputTypes*/,
                                           const REGPINMEDIUM* /*pMedOut*/, const CLSID* /*pPinCategoryOut*/)
{
    // The caller gets a null enumerator along with E_NOTIMPL, so it has no stale pointer to
    // release.
    if (ppEnum)
        *ppEnum = nullptr;
    return E_NOTIMPL;
}

HRESULT CFilterMapper::EnumMatchingFilters(IEnumRegFilters** ppEnum, DWORD /*dwMerit*/, BOOL /*bInputNeeded*/,
                                           CLSID /*clsInMaj*/, CLSID /*clsInSub*/, BOOL /*bRender*/,
                                           BOOL /*bOututNeeded*/, CLSID /*clsOutMaj*/, CLSID /*clsOutSub*/)
{
    if (ppEnum)
        *ppEnum = nullptr;
    return E_NOTIMPL;
}
