// The registry calls over the registry stand-in's contents (winapi/RegistryStore.h):
// key handles, and the A and W calls on them. String data is held as Windows holds
// it, UTF-16LE bytes, so the W calls pass it through and the A calls convert it.
// Names are UTF-8 in memory.
#include "winapi/Registry.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "winapi/RegistryStore.h"
#include "winapi/RegistryStrings.h"
#include "winapi/RegistryTree.h"

// A key handle: a root and the path below it, valid whether or not the key exists.
struct HKEY__ {
    // NewHandle sets this to kKeyMagic; Resolve and RegCloseKey refuse a handle that carries
    // another value.
    std::uint32_t magic;
    int root;
    // Key names from the root downwards, without the root; empty when the handle stands for the
    // root itself.
    std::vector<std::string> path;
    REGSAM access;
};

namespace {

using namespace registry;

constexpr std::uint32_t kKeyMagic = 0x52454B59u;

// ---------------------------------------------------------------------------
// Handles

constexpr REGSAM kAccessMask = 0x000F003Fu | 0x00020000u;  // rights; WOW64 view bits are ignored

// Compares the handle value only and never follows the pointer, because the predefined roots are
// fixed numbers and not addresses. The result is -1 for any other handle.
int PredefinedRoot(HKEY h)
{
    if (h == HKEY_CLASSES_ROOT)
        return kRootClasses;
    if (h == HKEY_LOCAL_MACHINE)
        return kRootMachine;
    return -1;
}

// A copy of what a handle names, so that predefined roots and allocated handles look the same to
// the rest of the code.
struct KeyRef {
    int root = -1;
    std::vector<std::string> path;
    REGSAM access = 0;
};

bool Resolve(HKEY h, KeyRef* out)
{
    // The predefined roots must be sorted out before magic is read, since there is no HKEY__
    // object behind them. They carry every right.
    const int root = PredefinedRoot(h);
    if (root >= 0) {
        *out = {root, {}, KEY_ALL_ACCESS};
        return true;
    }
    if (!h || h->magic != kKeyMagic)
        return false;
    *out = {h->root, h->path, h->access};
    return true;
}

// Every bit of right must be present. KEY_READ, 0x20019, contains KEY_QUERY_VALUE (1) but not
// KEY_SET_VALUE (2); a right of 0 passes with any handle.
bool HasRight(const KeyRef& k, REGSAM right) { return (k.access & right) == right; }

// Names cannot hold line breaks: the file is line based.
bool ValidName(std::string_view s)
{
    return s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos;
}

HKEY NewHandle(int root, std::vector<std::string> path, REGSAM access)
{
    // The caller owns the handle, and RegCloseKey deletes it. Null means out of memory, which
    // OpenKey and CreateKey turn into an error code. The mask drops bits outside the rights:
    // 0x20119 is kept as 0x20019.
    return new (std::nothrow) HKEY__{kKeyMagic, root, std::move(path), access & kAccessMask};
}

// The key a handle names in a freshly read hive; result ERROR_KEY_DELETED when gone.
LONG Locate(Hive& hive, const KeyRef& ref, Key** out)
{
    Key* k = Walk(&hive.Root(ref.root), ref.path);
    if (!k)
        return ERROR_KEY_DELETED;
    *out = k;
    return ERROR_SUCCESS;
}

// What a handle refers to, once it is known to be a key handle that holds right
// (0 for none).
LONG CheckHandle(HKEY h, REGSAM right, KeyRef* out)
{
    if (!Resolve(h, out))
        return ERROR_INVALID_HANDLE;
    if (!HasRight(*out, right))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The key a handle with right names, in the contents as they are now: the open
// batch's hive, or the file read into storage.
LONG FindKey(HKEY h, REGSAM right, Hive* storage, KeyRef* ref, Key** out)
{
    // The handle is checked before the contents are fetched, so a bad handle is reported without
    // reading the file. The key returned may lie inside storage, so the caller has to keep storage
    // alive as long as it uses the key.
    if (LONG r = CheckHandle(h, right, ref); r != ERROR_SUCCESS)
        return r;
    Hive* current = nullptr;
    if (LONG r = CurrentHive(storage, &current); r != ERROR_SUCCESS)
        return r;
    return Locate(*current, *ref, out);
}

// ModifyHive on the key ref names: change(key, changed) runs only while the key
// still exists.
template <typename Change>
LONG ModifyKey(const KeyRef& ref, Change&& change)
{
    // The key is looked up inside the callback because it must belong to the very hive being
    // modified; a pointer from an earlier read would refer to other contents. The change reports
    // through changed whether it altered anything.
    return ModifyHive([&](Hive& hive, bool& changed) -> LONG {
        Key* k = nullptr;
        if (LONG r = Locate(hive, ref, &k); r != ERROR_SUCCESS)
            return r;
        return change(*k, changed);
    });
}

// A new handle on the key parts names below the key ref names.
HKEY SubKeyHandle(const KeyRef& ref, const std::vector<std::string>& parts, REGSAM sam)
{
    // With ref.path {A} and parts {B, C} the new handle names {A, B, C}; empty parts give another
    // handle on the same key.
    std::vector<std::string> path = ref.path;
    path.insert(path.end(), parts.begin(), parts.end());
    return NewHandle(ref.root, std::move(path), sam);
}

// The key that holds the last of parts below base (null when a key on the way is
// missing), and that last part; parts is not empty.
Key* ParentKey(Key* base, std::vector<std::string> parts, std::string* last)
{
    *last = parts.back();
    // parts is a by-value copy, so shortening it leaves the caller's list whole.
    parts.pop_back();
    return Walk(base, parts);
}

// ---------------------------------------------------------------------------
// Shared bodies of the A and W calls. Names arrive as UTF-8.

LONG OpenKey(HKEY hKey, const std::string& subKey, REGSAM sam, HKEY* phkResult)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef ref;
    Hive storage;
    Key* base = nullptr;
    // No right is needed on the base handle to open below it. A missing base key gives
    // ERROR_KEY_DELETED, whereas a missing key below it gives ERROR_FILE_NOT_FOUND.
    if (LONG r = FindKey(hKey, 0, &storage, &ref, &base); r != ERROR_SUCCESS)
        return r;
    const std::vector<std::string> parts = SplitPath(subKey);
    if (!Walk(base, parts))
        return ERROR_FILE_NOT_FOUND;
    *phkResult = SubKeyHandle(ref, parts, sam);
    return *phkResult ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

// Arguments and limits are checked first, so a refused name never reaches ModifyHive. The missing
// keys are then created in one change, and the handle is made only after that change has
// succeeded.
LONG CreateKey(HKEY hKey, const std::string& subKey, REGSAM sam, HKEY* phkResult, DWORD* lpdwDisposition)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef ref;
    if (!Resolve(hKey, &ref))
        return ERROR_INVALID_HANDLE;
    if (!ValidName(subKey))
        return ERROR_INVALID_PARAMETER;
    const std::vector<std::string> parts = SplitPath(subKey);
    // Keeps the hive within the depth ParseRegFile accepts; a deeper key would make the written
    // file unreadable. With a limit of 512, a handle at depth 510 can take two more levels but not
    // three.
    if (ref.path.size() + parts.size() > kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;
    for (const std::string& p : parts)
        if (Utf8ToWide(p).size() > kMaxKeyNameChars)
            return ERROR_INVALID_PARAMETER;
    bool created = false;
    const LONG r = ModifyKey(ref, [&](Key& base, bool& changed) -> LONG {
        // The create right is needed only when some key on the path is missing; an existing key
        // opens without it.
        if (!Walk(&base, parts) && !HasRight(ref, KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        Key* k = &base;
        for (const std::string& p : parts)
            k = k->ChildOrCreate(p, &created);
        // When the whole path already existed, changed stays false and the disposition below is
        // REG_OPENED_EXISTING_KEY.
        changed = created;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    *phkResult = SubKeyHandle(ref, parts, sam);
    if (!*phkResult)
        return ERROR_OUTOFMEMORY;
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Copies data out with the platform's size protocol.
LONG CopyOut(const std::vector<BYTE>& data, BYTE* lpData, DWORD* lpcbData)
{
    // The callers make sure that lpcbData is set whenever lpData is. With 10 bytes of data and a
    // buffer of 4, nothing is copied, *lpcbData becomes 10 and the result is ERROR_MORE_DATA. A
    // null lpData asks for the size alone, and with both null the call merely succeeds.
    if (data.size() > UINT32_MAX)
        return ERROR_MORE_DATA;
    const auto size = static_cast<DWORD>(data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size)
            std::memcpy(lpData, data.data(), size);
    }
    if (lpcbData)
        *lpcbData = size;
    return ERROR_SUCCESS;
}

// String data as the narrow calls see it: each UTF-16 unit converted to UTF-8.
std::vector<BYTE> NarrowData(const Value& v)
{
    // Types other than strings pass through byte for byte. String sizes change: the stored 41 00
    // 00 00 becomes 41 00, so a narrow caller is told 2 bytes and not 4.
    if (!IsStringType(v.type))
        return v.data;
    std::string s;
    for (std::uint32_t cp : DecodeUtf16le(v.data.data(), v.data.size()))
        AppendUtf8(s, cp);
    return std::vector<BYTE>(s.begin(), s.end());
}

LONG QueryValue(HKEY hKey, const std::string& name, bool narrow, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    Hive storage;
    Key* k = nullptr;
    if (LONG r = FindKey(hKey, KEY_QUERY_VALUE, &storage, &ref, &k); r != ERROR_SUCCESS)
        return r;
    Value* v = k->FindValue(name);
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    // Set before the copy, so the caller learns the type even from a size query or an
    // ERROR_MORE_DATA result.
    if (lpType)
        *lpType = v->type;
    return CopyOut(narrow ? NarrowData(*v) : v->data, lpData, lpcbData);
}

LONG SetValue(HKEY hKey, const std::string& name, bool narrow, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (!lpData && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    if (!ValidName(name))
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG r = CheckHandle(hKey, KEY_SET_VALUE, &ref); r != ERROR_SUCCESS)
        return r;
    // Exactly cbData bytes are taken and no terminating zero is added, so a string is stored with
    // one only if the caller counted it.
    std::vector<BYTE> data(lpData, lpData + cbData);
    if (narrow && IsStringType(dwType)) {
        std::vector<BYTE> wide;
        for (std::uint32_t cp : DecodeUtf8(std::string_view(reinterpret_cast<const char*>(lpData), cbData)))
            AppendUtf16le(wide, cp);
        data = std::move(wide);
    }
    return ModifyKey(ref, [&](Key& k, bool& changed) -> LONG {
        // The move empties data, so this change can run only once.
        k.SetValue(name, dwType, std::move(data));
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG DeleteValue(HKEY hKey, const std::string& name)
{
    KeyRef ref;
    if (LONG r = CheckHandle(hKey, KEY_SET_VALUE, &ref); r != ERROR_SUCCESS)
        return r;
    return ModifyKey(ref, [&](Key& k, bool& changed) -> LONG {
        if (!k.DeleteValue(name))
            return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// A null name becomes an empty one: the default value in the value calls, the handle's own key in
// the open and create calls.
std::string Narrow(const char* s) { return s ? std::string(s) : std::string(); }

// Copies a name into a caller's buffer of *lpcch characters; on success *lpcch is
// the length without the terminating zero, when too small the size needed with it.
LONG CopyName(const std::string& utf8, LPWSTR lpName, DWORD* lpcch)
{
    const std::wstring w = Utf8ToWide(utf8);
    // For "Software", 8 characters, *lpcch must be at least 9 on entry. It comes back as 8 on
    // success and as 9 when the buffer was too small, in which case lpName is left untouched.
    if (w.size() + 1 > *lpcch) {
        *lpcch = static_cast<DWORD>(w.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpName, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    *lpcch = static_cast<DWORD>(w.size());
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<BYTE> RegStringData(LPCWSTR text)
{
    std::vector<BYTE> data;
    // Null text gives just the terminating zero, the same data as an empty string.
    if (text)
        for (const wchar_t* p = text; *p; ++p)
            AppendUtf16le(data, static_cast<std::uint32_t>(*p));
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::wstring RegStringFromData(const BYTE* lpData, DWORD cbData)
{
    std::wstring out;
    if (!lpData)
        return out;
    // Data without a terminating zero is taken to its end; anything after the first zero is
    // ignored.
    for (std::uint32_t cp : DecodeUtf16le(lpData, cbData)) {
        if (cp == 0)
            break;
        out += static_cast<wchar_t>(cp);
    }
    return out;
}

std::string RegWideToUtf8(const std::wstring& text) { return WideToUtf8(text.c_str()); }

std::wstring RegUtf8ToWide(const std::string& text) { return Utf8ToWide(text); }

LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult)
{
    return OpenKey(hKey, Narrow(lpSubKey), samDesired, phkResult);
}

// The class, options and security arguments are accepted but have no effect.
LONG RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD, char*, DWORD, REGSAM samDesired, void*, HKEY* phkResult,
                     DWORD* lpdwDisposition)
{
    return CreateKey(hKey, Narrow(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    return QueryValue(hKey, Narrow(lpValueName), true, lpType, lpData, lpcbData);
}

LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return SetValue(hKey, Narrow(lpValueName), true, dwType, lpData, cbData);
}

LONG RegDeleteValueA(HKEY hKey, const char* lpValueName) { return DeleteValue(hKey, Narrow(lpValueName)); }

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult)
{
    return OpenKey(hKey, WideToUtf8(lpSubKey), samDesired, phkResult);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, void*, HKEY* phkResult,
                     DWORD* lpdwDisposition)
{
    return CreateKey(hKey, WideToUtf8(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    // Passing false for narrow hands out the stored UTF-16LE bytes unconverted, so sizes are in
    // bytes and not characters.
    return QueryValue(hKey, WideToUtf8(lpValueName), false, lpType, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return SetValue(hKey, WideToUtf8(lpValueName), false, dwType, lpData, cbData);
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValue(hKey, WideToUtf8(lpValueName)); }

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    KeyRef ref;
    if (!Resolve(hKey, &ref))
        return ERROR_INVALID_HANDLE;
    const std::vector<std::string> parts = SplitPath(WideToUtf8(lpSubKey));
    // An empty path would mean the key of hKey itself, which this call does not delete.
    if (parts.empty())
        return ERROR_INVALID_PARAMETER;
    return ModifyKey(ref, [&](Key& base, bool& changed) -> LONG {
        std::string last;
        Key* parent = ParentKey(&base, parts, &last);
        Key* victim = parent ? parent->Child(last) : nullptr;
        if (!victim)
            return ERROR_FILE_NOT_FOUND;
        if (!victim->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        // victim points into this entry, so it must not be used after the erase. The key's values
        // go with it.
        parent->subkeys.erase(last);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    KeyRef ref;
    if (!Resolve(hKey, &ref))
        return ERROR_INVALID_HANDLE;
    const std::vector<std::string> parts = SplitPath(WideToUtf8(lpSubKey));
    return ModifyKey(ref, [&](Key& base, bool& changed) -> LONG {
        if (parts.empty()) {
            // Has to be worked out before the clearing, after which both lists are empty and
            // changed would always be false.
            changed = !base.values.empty() || !base.subkeys.empty();
            base.values.clear();
            base.subkeys.clear();
            return ERROR_SUCCESS;
        }
        std::string last;
        Key* parent = ParentKey(&base, parts, &last);
        if (!parent || !parent->Child(last))
            return ERROR_FILE_NOT_FOUND;
        // Removes the key together with all that lies below it, so no walk through the subkeys is
        // needed.
        parent->subkeys.erase(last);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD*, LPWSTR lpClass, DWORD* lpcchClass,
                   void* lpftLastWriteTime)
{
    if (!lpName || !lpcchName)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    Hive storage;
    Key* k = nullptr;
    if (LONG r = FindKey(hKey, KEY_ENUMERATE_SUB_KEYS, &storage, &ref, &k); r != ERROR_SUCCESS)
        return r;
    // Outside a batch each call looks at the contents afresh, so the index is a position and not a
    // stable identity: deleting subkey 0 moves the former subkey 1 to 0.
    if (dwIndex >= k->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, dwIndex);
    if (LONG r = CopyName(it->second->name, lpName, lpcchName); r != ERROR_SUCCESS)
        return r;
    // Keys carry no class and no write time here.
    if (lpClass && lpcchClass && *lpcchClass > 0)
        lpClass[0] = L'\0';
    if (lpcchClass)
        *lpcchClass = 0;
    if (lpftLastWriteTime)
        std::memset(lpftLastWriteTime, 0, 8);
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD*, DWORD* lpType,
                   BYTE* lpData, DWORD* lpcbData)
{
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    Hive storage;
    Key* k = nullptr;
    if (LONG r = FindKey(hKey, KEY_QUERY_VALUE, &storage, &ref, &k); r != ERROR_SUCCESS)
        return r;
    if (dwIndex >= k->values.size())
        return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[dwIndex];
    // When the name does not fit, type and data are not written. On success *lpcchValueName holds
    // the length without the zero, so a caller must set it back to the buffer size before the next
    // call, even if the data then gives ERROR_MORE_DATA.
    if (LONG r = CopyName(v.name, lpValueName, lpcchValueName); r != ERROR_SUCCESS)
        return r;
    if (lpType)
        *lpType = v.type;
    return CopyOut(v.data, lpData, lpcbData);
}

LONG RegCloseKey(HKEY hKey)
{
    // Predefined roots were never allocated, so closing one succeeds and does nothing; reaching
    // the delete with one would be an error.
    if (PredefinedRoot(hKey) >= 0)
        return ERROR_SUCCESS;
    if (!hKey || hKey->magic != kKeyMagic)
        return ERROR_INVALID_HANDLE;
    hKey->magic = 0;
    delete hKey;
    return ERROR_SUCCESS;
}
