// Win32 type names and the HRESULT codes the system uses: on Windows the system's
// own; on Linux fixed-width stand-ins with the
// published values. LONG and ULONG are 32 bits as on Windows (not C++ long).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#include <strmif.h>
#include <evcode.h>
#include <vfwmsgs.h>
#else
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORDLONG = std::uint64_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using HRESULT = std::int32_t;
using REFERENCE_TIME = std::int64_t;
using LPCTSTR = const wchar_t*;

// BOOL is a 32-bit integer, not C++ bool, and can hold other non-zero values that also count as
// true. Test a BOOL for non-zero instead of comparing it with TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// COM's calling convention: __stdcall on 32-bit Windows, nothing here.
#define STDMETHODCALLTYPE
#define WINAPI
// Since the calling convention is empty here, "STDMETHODIMP Stop()" becomes simply "HRESULT
// Stop()".
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
// For methods that return something other than an HRESULT: STDMETHODIMP_(ULONG) expands to ULONG.
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// The top bit of an HRESULT marks failure, which makes the signed value negative. Zero and all
// positive codes are successes, so S_FALSE passes; comparing with S_OK instead would treat it as
// an error.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Failure codes are written as unsigned hexadecimal because they lie above the largest positive
// HRESULT. The cast keeps the bit pattern: 0x80004005 becomes -2147467259, which FAILED recognises
// by its sign.
constexpr HRESULT MakeHResult(std::uint32_t v) { return static_cast<HRESULT>(v); }

// Generic COM results.
constexpr HRESULT S_OK = 0;
// Positive, so SUCCEEDED accepts it. A caller that needs to tell it from S_OK must compare the
// value itself.
constexpr HRESULT S_FALSE = 1;
// The same value as S_OK, so the two cannot be told apart once returned.
constexpr HRESULT NOERROR = 0;
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
// Equal to HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), as 5 lands in the low half. In the same way
// E_HANDLE matches error 6, E_OUTOFMEMORY error 14 and E_INVALIDARG error 87 (0x57).
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);

// Win32 error codes (registry and file results).
constexpr LONG ERROR_SUCCESS = 0;
// When opening or reading a class's registry key gives this, the path lookup reports
// REGDB_E_CLASSNOTREG instead of a converted Win32 error.
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_DATA = 13;
// Only this one converts to E_OUTOFMEMORY. ERROR_NOT_ENOUGH_MEMORY (8) converts to 0x80070008, so
// a test for E_OUTOFMEMORY alone misses it.
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_READ_FAULT = 30;
constexpr LONG ERROR_SHARING_VIOLATION = 32;
constexpr LONG ERROR_HANDLE_DISK_FULL = 39;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_NEGATIVE_SEEK = 131;
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr LONG ERROR_FILE_TOO_LARGE = 223;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_BADKEY = 1010;
constexpr LONG ERROR_CANTOPEN = 1011;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
constexpr LONG ERROR_FILE_INVALID = 1006;
// Reported when a key vanishes while it is still open. InprocServerPathOfKey treats it like a
// missing class.
constexpr LONG ERROR_KEY_DELETED = 1018;

// Wraps a Win32 error as a failing HRESULT. Zero and negative values pass unchanged, so
// ERROR_SUCCESS becomes S_OK and a failing HRESULT is not wrapped twice. Do not pass positive
// success HRESULTs: VFW_S_NO_MORE_ITEMS (0x00040103) would turn into the failure 0x80070103.
constexpr HRESULT HRESULT_FROM_WIN32(LONG x)
{
    // Keeps the low 16 bits and puts 0x8007 above them: ERROR_FILE_NOT_FOUND (2) gives 0x80070002
    // and ERROR_KEY_DELETED (1018, 0x3FA) gives 0x800703FA.
    return x <= 0 ? static_cast<HRESULT>(x)
                  : MakeHResult((static_cast<std::uint32_t>(x) & 0xFFFFu) | 0x80070000u);
}

// DirectShow results (vfwmsgs).
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
// Differs from VFW_E_DUPLICATE_NAME (0x8004022D) only in the top bit: here the filter was added
// under another name, there it was refused. Success codes fit a positive HRESULT and need no
// MakeHResult.
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
// Passes SUCCEEDED although the state change is still under way, so code that needs the final
// state must check for this value.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;
// The failure codes start at 0x200 in the low half, above the COM codes that share the 0x8004
// prefix (the highest here is CO_E_ERRORINDLL, 0x1F9), so the two groups do not collide.
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHResult(0x80040200u);
constexpr HRESULT VFW_E_INVALIDSUBTYPE = MakeHResult(0x80040201u);
constexpr HRESULT VFW_E_NEED_OWNER = MakeHResult(0x80040202u);
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MakeHResult(0x80040203u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHResult(0x80040204u);
constexpr HRESULT VFW_E_FILTER_ACTIVE = MakeHResult(0x80040205u);
constexpr HRESULT VFW_E_NO_TYPES = MakeHResult(0x80040206u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHResult(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = MakeHResult(0x80040208u);
constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHResult(0x80040209u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHResult(0x8004020Au);
constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHResult(0x8004020Bu);
constexpr HRESULT VFW_E_BUFFER_NOTSET = MakeHResult(0x8004020Cu);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHResult(0x8004020Du);
constexpr HRESULT VFW_E_BADALIGN = MakeHResult(0x8004020Eu);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHResult(0x8004020Fu);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHResult(0x80040210u);
constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHResult(0x80040211u);
constexpr HRESULT VFW_E_SIZENOTSET = MakeHResult(0x80040212u);
constexpr HRESULT VFW_E_NO_CLOCK = MakeHResult(0x80040213u);
constexpr HRESULT VFW_E_NO_SINK = MakeHResult(0x80040214u);
constexpr HRESULT VFW_E_NO_INTERFACE = MakeHResult(0x80040215u);
constexpr HRESULT VFW_E_NOT_FOUND = MakeHResult(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHResult(0x80040217u);
constexpr HRESULT VFW_E_CANNOT_RENDER = MakeHResult(0x80040218u);
constexpr HRESULT VFW_E_CHANGING_FORMAT = MakeHResult(0x80040219u);
// The numbering has gaps, here from 0x219 to 0x223, so a code cannot serve as an offset into a
// table.
constexpr HRESULT VFW_E_STATE_CHANGED = MakeHResult(0x80040223u);
constexpr HRESULT VFW_E_NOT_STOPPED = MakeHResult(0x80040224u);
constexpr HRESULT VFW_E_NOT_PAUSED = MakeHResult(0x80040225u);
constexpr HRESULT VFW_E_NOT_RUNNING = MakeHResult(0x80040226u);
constexpr HRESULT VFW_E_WRONG_STATE = MakeHResult(0x80040227u);
constexpr HRESULT VFW_E_START_TIME_AFTER_END = MakeHResult(0x80040228u);
constexpr HRESULT VFW_E_INVALID_RECT = MakeHResult(0x80040229u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHResult(0x8004022Au);
constexpr HRESULT VFW_E_SAMPLE_REJECTED = MakeHResult(0x8004022Bu);
constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = MakeHResult(0x8004022Cu);
constexpr HRESULT VFW_E_DUPLICATE_NAME = MakeHResult(0x8004022Du);
constexpr HRESULT VFW_E_TIMEOUT = MakeHResult(0x8004022Eu);
constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = MakeHResult(0x8004022Fu);
constexpr HRESULT VFW_E_ENUM_OUT_OF_RANGE = MakeHResult(0x80040230u);
constexpr HRESULT VFW_E_CIRCULAR_GRAPH = MakeHResult(0x80040231u);
constexpr HRESULT VFW_E_NOT_ALLOWED_TO_SAVE = MakeHResult(0x80040232u);
constexpr HRESULT VFW_E_TIME_ALREADY_PASSED = MakeHResult(0x80040233u);
constexpr HRESULT VFW_E_ALREADY_CANCELLED = MakeHResult(0x80040234u);
constexpr HRESULT VFW_E_CORRUPT_GRAPH_FILE = MakeHResult(0x80040235u);
constexpr HRESULT VFW_E_ADVISE_ALREADY_SET = MakeHResult(0x80040236u);
constexpr HRESULT VFW_E_NO_MODEX_AVAILABLE = MakeHResult(0x80040238u);
constexpr HRESULT VFW_E_NO_ADVISE_SET = MakeHResult(0x80040239u);
constexpr HRESULT VFW_E_NO_FULLSCREEN = MakeHResult(0x8004023Au);
constexpr HRESULT VFW_E_UNKNOWN_FILE_TYPE = MakeHResult(0x80040240u);
constexpr HRESULT VFW_E_CANNOT_LOAD_SOURCE_FILTER = MakeHResult(0x80040241u);
constexpr HRESULT VFW_E_FILE_TOO_SHORT = MakeHResult(0x80040243u);
constexpr HRESULT VFW_E_INVALID_FILE_VERSION = MakeHResult(0x80040244u);
constexpr HRESULT VFW_E_INVALID_CLSID = MakeHResult(0x80040245u);
// Not the same code as VFW_E_INVALIDMEDIATYPE (0x80040200): this one concerns a media type stored
// in a file.
constexpr HRESULT VFW_E_INVALID_MEDIA_TYPE = MakeHResult(0x80040246u);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MakeHResult(0x80040249u);
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MakeHResult(0x80040251u);
constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = MakeHResult(0x80040252u);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHResult(0x8004025Fu);
// Means that the object does not support the format, whereas VFW_E_NO_TIME_FORMAT_SET means that
// none has been selected.
constexpr HRESULT VFW_E_NO_TIME_FORMAT = MakeHResult(0x80040269u);
constexpr HRESULT VFW_E_TIME_EXPIRED = MakeHResult(0x8004026Cu);

// Filter-graph event codes.
constexpr LONG EC_COMPLETE = 0x01;
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_TIME = 0x04;
constexpr LONG EC_REPAINT = 0x05;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
#endif

// 100 ns units per second.
constexpr REFERENCE_TIME UNITS = 10000000;
// 10,000 units. Multiply milliseconds by it to get a REFERENCE_TIME: 40 ms is 400,000.
constexpr REFERENCE_TIME MILLISECONDS = UNITS / 1000;
// The largest 64-bit signed value. Adding to it directly would overflow, which SaturatingAdd
// avoids by staying at this limit.
constexpr LONGLONG MAX_TIME = 0x7FFFFFFFFFFFFFFFLL;


// Symbolic name of an HRESULT ("E_OUTOFMEMORY"), or null when it has none.
const char* HResultName(HRESULT hr);
// Its meaning alone ("out of memory"), or null when it has no name. Lines for a
// user are written with DescribeHResult (winapi/HResultText.h).
const char* HResultDescription(HRESULT hr);
// DescribeHResult(hr).Line() as a C string: "E_OUTOFMEMORY 0x8007000E: out of memory".
const char* HResultMeaning(HRESULT hr);
// Name of one of the system's filter-graph event codes ("EC_COMPLETE"), or null.
// A filter names the event codes of its own.
const char* EventCodeName(LONG code);
