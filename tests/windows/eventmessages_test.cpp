// The event log's view of MeroEsm.exe: the source "MeroEsm" names the program as its message
// file, and the event viewer formats an event by looking its id up in the program's message
// table and putting the event's one string in for %1.
#include "eventmessages.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

// The service reports every event with id 0; a severity or facility in the table's id would
// leave its events without text.
static_assert(MERO_EVENT_TEXT == 0, "the message the service's events are reported with");

namespace {

TEST(EventMessages, TheServiceMessageIsTheEventsOwnString)
{
    const std::wstring program =
        QDir::toNativeSeparators(
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("MeroEsm.exe")))
            .toStdWString();
    // As the event viewer loads a message file: its resources only, no code run.
    HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "LoadLibraryExW failed: " << GetLastError();

    const wchar_t *text = L"Connected to the driver at 127.0.0.1:5919";
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(text)};
    wchar_t *formatted = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
            FORMAT_MESSAGE_ARGUMENT_ARRAY,
        module, MERO_EVENT_TEXT, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t *>(&formatted), 0, reinterpret_cast<va_list *>(arguments));
    const DWORD error = GetLastError();
    FreeLibrary(module);
    ASSERT_NE(length, 0u) << "FormatMessageW failed: " << error;
    std::wstring message(formatted, length);
    LocalFree(formatted);
    // The message compiler ends each message with its line's end.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.pop_back();
    EXPECT_TRUE(message == text) << QString::fromStdWString(message).toStdString();
}

} // namespace
