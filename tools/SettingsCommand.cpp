// mpegsplit settings: the splitter's DWORD values under HKEY_LOCAL_MACHINE
// "Software\Morvane\mrvMPEGSplitter".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "winapi/Registry.h"
#include "tools/Commands.h"

namespace {

constexpr const char* kSettingsKey = "Software\\Morvane\\mrvMPEGSplitter";

// One row for each setting. whenUnset is shown both for a missing value and for one the splitter
// ignores.
struct SettingInfo {
    const char* name;
    const char* whenUnset;
    DWORD dwMin;         // the values the splitter uses; others it ignores
    DWORD dwMax;
    // Passed to snprintf as the format, with the value as its one unsigned argument: a text may
    // hold at most one conversion, of a kind that takes an unsigned. A text without one leaves the
    // argument unused.
    const char* effect;  // what a used value does, %u the value
};

// The probe read sizes in KiB (the parsers' 1 to 16384); any 32-bit push-source
// flags, 0xFFFFFFFF making the pins refuse IAMPushSource; any ExtendedStreams
// value, 0 keeping the original pin set; any ProbeScanBytes value, 0 turning the
// look for late streams off.
constexpr SettingInfo kSettings[] = {
    {"InitParseData_1", "system-stream probe reads of 4 KiB", 1, 16384, "system-stream probe reads of %u KiB"},
    {"InitParseData_2", "program-stream probe reads of 128 KiB", 1, 16384, "program-stream probe reads of %u KiB"},
    {"PushSourceFlags", "push-source flags not reported", 0, 0xFFFFFFFFu, "output pins report push-source flags 0x%X"},
    {"ExtendedStreams", "pins for LPCM, DTS, subpictures, H.264, HEVC and AAC too", 0, 0xFFFFFFFFu,
     "pins for LPCM, DTS, subpictures, H.264, HEVC and AAC too"},
    {"ProbeScanBytes", "program-stream probe looks for late streams in the first 157286400 bytes (150 MiB)", 0,
     0xFFFFFFFFu, "program-stream probe looks for late streams in the first %u bytes"},
};

// What the splitter does with a value of the setting, for the user.
std::string EffectOf(const SettingInfo& s, DWORD value)
{
    // The range is tested first, then the values with a meaning of their own, and only then the
    // general text. So 0 for InitParseData_1 gives "outside 1 to 16384: ignored, system-stream
    // probe reads of 4 KiB".
    char text[160];
    if (value < s.dwMin || value > s.dwMax)
        std::snprintf(text, sizeof(text), "outside %u to %u: ignored, %s", static_cast<unsigned>(s.dwMin),
                      static_cast<unsigned>(s.dwMax), s.whenUnset);
    else if (std::string(s.name) == "PushSourceFlags" && value == 0xFFFFFFFFu)
        std::snprintf(text, sizeof(text), "output pins refuse IAMPushSource");
    else if (std::string(s.name) == "ExtendedStreams" && value == 0)
        std::snprintf(text, sizeof(text), "pins only for MPEG-2 video, MPEG audio, AC-3 and private stream 2");
    else if (std::string(s.name) == "ProbeScanBytes" && value == 0)
        std::snprintf(text, sizeof(text), "program-stream probe reads only its chunks: streams that start later get no pin");
    else
        std::snprintf(text, sizeof(text), s.effect, static_cast<unsigned>(value));
    return text;
}

// Decimal or 0x hexadecimal, 0 to 0xFFFFFFFF, nothing else around it.
bool ParseDword(const std::string& text, DWORD* out)
{
    // strtoull accepts a sign and negates in unsigned arithmetic: "-18446744073709551615" would
    // come back as 1. Hence the test before the call, and again after a 0x prefix.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    // A bare "0x" is not taken as hexadecimal; it is parsed as decimal, stops at the x and is
    // refused below.
    const bool bHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.c_str() + (bHex ? 2 : 0);
    if (*begin == '\0' || *begin == '-' || *begin == '+' || *begin == ' ')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for its own.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(begin, &end, bHex ? 16 : 10);
    // Three refusals: more than 64 bits, characters left over as in "12k", and a number above 32
    // bits such as 4294967296.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// The registry's own problem text for a corrupt file, else the code's meaning.
void ReportRegistryError(LONG r, const char* what)
{
    const std::string problem = RegistryFileProblem();
    // The Win32 code becomes an HRESULT for ReportError, so 5 (access denied) turns into
    // 0x80070005.
    ReportError(RegistryFilePath(), problem.empty() ? std::string(what) : what + (": " + problem),
                HRESULT_FROM_WIN32(r));
}

// Prints one setting's line and returns an exit code. A null key stands for a missing one and
// shows the setting as not set.
int Show(const SettingInfo& s, HKEY key)
{
    DWORD value = 0;
    DWORD cb = sizeof(value);
    DWORD type = REG_NONE;
    const LONG r = key ? RegQueryValueExA(key, s.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb)
                       : ERROR_FILE_NOT_FOUND;
    if (r == ERROR_FILE_NOT_FOUND) {
        std::printf("%-16s not set (%s)\n", s.name, s.whenUnset);
        return kExitSuccess;
    }
    // The value is longer than the four bytes offered. That is told as a state of the setting, not
    // as a failure of the command.
    if (r == ERROR_MORE_DATA) {
        std::printf("%-16s not a 32-bit value (ignored: %s)\n", s.name, s.whenUnset);
        return kExitSuccess;
    }
    if (r != ERROR_SUCCESS) {
        ReportRegistryError(r, "cannot read the setting");
        return kExitFailure;
    }
    // With cb 1 the mask is (1 << 8) - 1 = 0xFF, with cb 3 it is 0xFFFFFF. cb 0 is handled apart,
    // and the outer test keeps the shift below 32 bits.
    if (cb < sizeof(value))
        value &= cb == 0 ? 0u : (1u << (8 * cb)) - 1u;  // a shorter value fills only its own bytes
    std::printf("%-16s %u (0x%08X): %s\n", s.name, static_cast<unsigned>(value), static_cast<unsigned>(value),
                EffectOf(s, value).c_str());
    return kExitSuccess;
}

// An exact, case-sensitive match. The pointer leads into kSettings itself, which lets RunSettings
// recognise the row by its address.
const SettingInfo* FindSetting(const std::string& name)
{
    for (const SettingInfo& s : kSettings)
        if (name == s.name)
            return &s;
    return nullptr;
}

}  // namespace

std::vector<std::string> SettingNames()
{
    std::vector<std::string> names;
    for (const SettingInfo& s : kSettings)
        names.push_back(s.name);
    return names;
}

// Changes a setting if asked to, then shows the one named, or all of them when no name is given.
// An unset or a value needs a name with it, because setting is dereferenced on that path. If both
// are given, the unset wins.
int RunSettings(const SettingsOptions& options)
{
    const SettingInfo* setting = options.name.empty() ? nullptr : FindSetting(options.name);
    if (!options.name.empty() && !setting)
        return ReportUsage("settings: unknown setting " + options.name);

    if (options.bUnset || !options.value.empty()) {
        DWORD value = 0;
        if (!options.bUnset && !ParseDword(options.value, &value))
            return ReportUsage("settings: " + options.value + " is not a 32-bit value (decimal or 0x hexadecimal)");
        // A value the splitter would ignore is refused before the registry is opened, and the
        // message says what would have applied.
        if (!options.bUnset && (value < setting->dwMin || value > setting->dwMax))
            return ReportUsage("settings: " + std::string(setting->name) + " " + options.value + " is not stored: " +
                               EffectOf(*setting, value));
        HKEY key = nullptr;
        // Unsetting only opens the key, so it does not create an empty one; storing creates it
        // when missing.
        LONG r = options.bUnset ? RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_WRITE, &key)
                                : RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr,
                                                  REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
        if (options.bUnset && r == ERROR_FILE_NOT_FOUND)
            return Show(*setting, nullptr);  // nothing to delete
        if (r == ERROR_SUCCESS) {
            r = options.bUnset ? RegDeleteValueA(key, setting->name)
                               : RegSetValueExA(key, setting->name, 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&value), sizeof(value));
            RegCloseKey(key);
        }
        // Deleting a value that is not there already has the wanted result, so it counts as done.
        if (r != ERROR_SUCCESS && !(options.bUnset && r == ERROR_FILE_NOT_FOUND)) {
            ReportRegistryError(r, "cannot change the setting");
            return kExitFailure;
        }
    }

    // A change falls through to here and the key is opened again for reading, so the line printed
    // is what the registry now holds.
    HKEY key = nullptr;
    const LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key);
    // A missing key is no error: key stays null and Show reports each setting as not set.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
        ReportRegistryError(r, "cannot read the settings");
        return kExitFailure;
    }
    int status = kExitSuccess;
    // After the first failure the remaining settings are skipped and that status is returned.
    for (const SettingInfo& s : kSettings)
        if ((!setting || setting == &s) && status == kExitSuccess)
            status = Show(s, key);
    if (key)
        RegCloseKey(key);
    return status;
}
