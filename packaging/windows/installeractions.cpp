// The Windows installer's custom actions, in a DLL the package carries in its Binary table
// (packaging/windows/CMakeLists.txt). It runs inside the installer's own process, from a
// temporary copy: it is linked without the compiler's run-time DLLs, which are not beside it.
//
// RememberAllowedCallers keeps the accounts the terminal API is open to over a major upgrade.
// The newer product writes the value only with ALLOWEDCALLERS set, and the older product's
// removal, which comes after, takes away the value the newer one does not write; so when the
// command line gives no ALLOWEDCALLERS, the value the service reads
// (HKLM\SYSTEM\CurrentControlSet\Services\MeroEsm\Parameters, AllowedCallers, REG_MULTI_SZ)
// becomes the property before the components are chosen. A repair writes the value from
// the property too, and gets it the same way. It is read here, from the registry itself, and
// not by AppSearch: AppSearch hands a REG_MULTI_SZ over as text with "[~]" between the strings,
// which the Registry table writes back as those very characters (and Wine's AppSearch does not
// read REG_MULTI_SZ at all). The value may hold what an operator set by hand since the install,
// in several strings; they become one, joined by ';', which the service splits as it splits
// entries within a string.
//
// RememberLogSettings does the same for LOGLEVEL and LOGDAYSKEPT, the service's LogLevel and
// LogDaysKept (REG_SZ as the installer writes them; LogDaysKept may be a REG_DWORD set by hand,
// which becomes its decimal text, read by the service the same, and a REG_EXPAND_SZ's text
// becomes the REG_SZ the service wants). A value of another type is one the service cannot
// start with either: it is left behind, with a line in the installer's log, and the newer
// service starts with the default.
#include <windows.h>

#include <msiquery.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kProperty[] = L"ALLOWEDCALLERS";
constexpr wchar_t kParametersKey[] = L"SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters";
constexpr wchar_t kValueName[] = L"AllowedCallers";
constexpr wchar_t kParametersPath[] =
    L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters";
constexpr wchar_t kValuePath[] =
    L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters, AllowedCallers";

std::wstring property(MSIHANDLE install, const wchar_t *name)
{
    wchar_t empty[1] = L"";
    DWORD length = 0;
    // The length first: a property with text does not fit an empty buffer.
    if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA || length == 0)
        return {};
    std::vector<wchar_t> text(length + 1, L'\0');
    length = DWORD(text.size());
    if (MsiGetPropertyW(install, name, text.data(), &length) != ERROR_SUCCESS)
        return {};
    return std::wstring(text.data(), length);
}

// What the installed service has.
struct Installed
{
    bool readable = true; // false: a value of a type that holds no text
    std::wstring callers; // its strings joined by ';'; empty without a value
};

Installed installedCallers()
{
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, kValueName, flags, &type, nullptr,
                     &bytes) != ERROR_SUCCESS)
        return {};
    // A string written by hand, which the service refuses, still says whom the operator meant:
    // its text is kept, now as the service wants it.
    if (type != REG_MULTI_SZ && type != REG_SZ && type != REG_EXPAND_SZ)
        return {false, {}};
    // Two more units than asked for: the ends of the string and of the list, even for a value
    // written without them.
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 2, L'\0');
    bytes = DWORD((text.size() - 2) * sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, kValueName, flags, &type, text.data(),
                     &bytes) != ERROR_SUCCESS)
        return {false, {}};
    Installed installed;
    for (const wchar_t *string = text.data(); *string; string += wcslen(string) + 1) {
        if (!installed.callers.empty())
            installed.callers += L';';
        installed.callers += string;
        if (type != REG_MULTI_SZ)
            break;
    }
    return installed;
}

// A line in the installer's log (msiexec /l*v), where an operator looks for why; an error is
// also shown by an installer with a user interface. The text is a field of its own, not the
// template: account names are not formatted.
void report(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring &line)
{
    const MSIHANDLE record = MsiCreateRecord(1);
    if (!record)
        return;
    MsiRecordSetStringW(record, 0, L"RememberAllowedCallers: [1]");
    MsiRecordSetStringW(record, 1, line.c_str());
    MsiProcessMessage(install, kind, record);
    MsiCloseHandle(record);
}

// A log setting the installed service has, as the property's text; empty without a value or
// with one of a type the service does not read there (kept false then). A number is read only
// where the service takes one.
std::wstring installedLogSetting(const wchar_t *valueName, bool numberRead, bool *kept)
{
    *kept = true;
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_ANY | RRF_NOEXPAND;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, valueName, flags, &type, nullptr,
                     &bytes) != ERROR_SUCCESS)
        return {};
    if (type == REG_DWORD && numberRead) {
        DWORD number = 0;
        bytes = sizeof number;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, valueName, flags, &type, &number,
                         &bytes) != ERROR_SUCCESS ||
            type != REG_DWORD) {
            *kept = false;
            return {};
        }
        return std::to_wstring(number);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        *kept = false;
        return {};
    }
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 2, L'\0');
    bytes = DWORD((text.size() - 1) * sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, valueName, flags, &type, text.data(),
                     &bytes) != ERROR_SUCCESS) {
        *kept = false;
        return {};
    }
    return std::wstring(text.data());
}

void reportLog(MSIHANDLE install, const std::wstring &line)
{
    const MSIHANDLE record = MsiCreateRecord(1);
    if (!record)
        return;
    MsiRecordSetStringW(record, 0, L"RememberLogSettings: [1]");
    MsiRecordSetStringW(record, 1, line.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

} // namespace

// Fails only an install over a value it cannot read: going on would open the service to every
// account, which the operator who set the value did not mean. A removal never fails here.
extern "C" __declspec(dllexport) UINT __stdcall RememberAllowedCallers(MSIHANDLE install)
{
    if (!property(install, kProperty).empty()) {
        report(install, INSTALLMESSAGE_INFO, L"ALLOWEDCALLERS given, it replaces any set before");
        return ERROR_SUCCESS;
    }
    if (_wcsicmp(property(install, L"REMOVE").c_str(), L"ALL") == 0) {
        report(install, INSTALLMESSAGE_INFO, L"a removal, nothing to keep");
        return ERROR_SUCCESS;
    }
    const Installed installed = installedCallers();
    if (!installed.readable) {
        report(install, INSTALLMESSAGE_ERROR,
               std::wstring(kValuePath) +
                   L" holds no text: correct or delete it, or give ALLOWEDCALLERS");
        return ERROR_INSTALL_FAILURE;
    }
    if (installed.callers.empty()) {
        report(install, INSTALLMESSAGE_INFO, L"no allowed callers set before");
        return ERROR_SUCCESS;
    }
    MsiSetPropertyW(install, kProperty, installed.callers.c_str());
    report(install, INSTALLMESSAGE_INFO, L"ALLOWEDCALLERS kept from before: " + installed.callers);
    return ERROR_SUCCESS;
}

// Never fails: what it cannot keep, the service could not read either.
extern "C" __declspec(dllexport) UINT __stdcall RememberLogSettings(MSIHANDLE install)
{
    if (_wcsicmp(property(install, L"REMOVE").c_str(), L"ALL") == 0) {
        reportLog(install, L"a removal, nothing to keep");
        return ERROR_SUCCESS;
    }
    struct Setting
    {
        const wchar_t *property;
        const wchar_t *valueName;
        bool numberRead; // a REG_DWORD is the service's as well
    };
    const Setting settings[] = {{L"LOGLEVEL", L"LogLevel", false},
                                {L"LOGDAYSKEPT", L"LogDaysKept", true}};
    for (const Setting &setting : settings) {
        const std::wstring name = setting.property;
        if (!property(install, setting.property).empty()) {
            reportLog(install, name + L" given, it replaces any set before");
            continue;
        }
        bool kept = true;
        const std::wstring installed =
            installedLogSetting(setting.valueName, setting.numberRead, &kept);
        if (!kept) {
            reportLog(install, std::wstring(kParametersPath) + L", " + setting.valueName +
                                   L" holds no text or number the service reads: not kept");
            continue;
        }
        if (installed.empty()) {
            reportLog(install, name + L": none set before");
            continue;
        }
        MsiSetPropertyW(install, setting.property, installed.c_str());
        reportLog(install, name + L" kept from before: " + installed);
    }
    return ERROR_SUCCESS;
}
