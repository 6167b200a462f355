// The registry: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT kept in one text file in
// the .reg export format, with the Win32 registry calls and their error codes.
//
// The file is named by MPEGSPLIT_REGISTRY, else $XDG_CONFIG_HOME/mpegsplit/registry.reg,
// else ~/.config/mpegsplit/registry.reg. Every call re-reads it, so an edit by hand
// is seen at once; a write is a read-modify-write under an exclusive lock on a lock
// file beside it (removed when the write ends) and replaces the file atomically. A file that cannot be parsed is
// reported as ERROR_REGISTRY_CORRUPT and never overwritten.
//
// Key names compare without regard to case, as on Windows. A key handle names a
// path; it stays valid across re-reads (a call on it fails with ERROR_KEY_DELETED
// once the key no longer exists).
#pragma once

#include <string>
#include <vector>

#include "winapi/WinTypes.h"

#if defined(_WIN32)
#else
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// The predefined roots carry the platform's values.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(LONG(0x80000000u)));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(LONG(0x80000002u)));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Narrow forms: names and REG_SZ data are bytes as they stand (UTF-8).
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LONG RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD Reserved, char* lpClass, DWORD dwOptions,
                     REGSAM samDesired, void* lpSecurityAttributes, HKEY* phkResult, DWORD* lpdwDisposition);
LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData);
LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegDeleteValueA(HKEY hKey, const char* lpValueName);

// Wide forms: REG_SZ data is UTF-16LE with a terminating zero, as on Windows.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, void* lpSecurityAttributes, HKEY* phkResult, DWORD* lpdwDisposition);
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some, as on Windows).
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// lpSubKey null or empty: deletes the values and subkeys of hKey itself, keeping hKey.
LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Index-th subkey name (lpcchName: characters in, characters without the zero out).
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                   DWORD* lpcchClass, void* lpftLastWriteTime);
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                   DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LONG RegCloseKey(HKEY hKey);

// Groups the registry writes of the calling thread into one replacement of the
// file: while the outermost batch lives, both locks are held, the calls of this
// thread see their own changes, other writers wait and other readers see the file
// as it was; the file is written once, when the batch ends (or on Commit). Nested
// batches join the outermost one.
class CRegistryBatch {
public:
    CRegistryBatch();
    ~CRegistryBatch();
    CRegistryBatch(const CRegistryBatch&) = delete;
    CRegistryBatch& operator=(const CRegistryBatch&) = delete;
    // Ends the batch now; the result of writing the file (ERROR_SUCCESS when an
    // enclosing batch will write it, or nothing changed).
    LONG Commit();

private:
    void* m_pState = nullptr;  // set in the outermost batch only
    bool m_bCommitted = false;
};

// The file the registry lives in, as the environment names it now.
std::string RegistryFilePath();
// Empty when the file is absent or reads cleanly; otherwise "<path>:<line>: <fault>"
// for a user (the calls themselves only return ERROR_REGISTRY_CORRUPT).
std::string RegistryFileProblem();

// REG_SZ data as the W calls carry it: UTF-16LE units with a terminating zero.
std::vector<BYTE> RegStringData(LPCWSTR text);
// The text of REG_SZ data in that form, up to its first zero unit.
std::wstring RegStringFromData(const BYTE* lpData, DWORD cbData);
// Wide text as the narrow calls spell it (UTF-8), and back; bytes that are not
// UTF-8 read as Latin-1 characters.
std::string RegWideToUtf8(const std::wstring& text);
std::wstring RegUtf8ToWide(const std::string& text);
#endif  // _WIN32
