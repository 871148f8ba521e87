/*
 * Wraps a service-manager handle so that leaving the scope closes it, with null standing for a
 * failed open. Opening goes through the function table, which must be loaded first.
 */
#pragma once

#include "advapi.h"

// Owns one service-manager handle and closes it when it goes out of scope.
class ScHandle
{
public:
    explicit ScHandle(advapi::ScHandle handle = nullptr)
        : m_handle(handle)
    {}
    ~ScHandle()
    {
        if (m_handle)
            advapi::table().closeServiceHandle(m_handle);
    }

    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;

    advapi::ScHandle get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

    static ScHandle openManager(advapi::Dword access)
    {
        return ScHandle(advapi::table().openSCManager(nullptr, nullptr, access));
    }

    static ScHandle openService(const ScHandle &manager, const QString &name, advapi::Dword access)
    {
        // A failed manager passes on as an empty handle, so callers can test just the service.
        if (!manager)
            return ScHandle();
        return ScHandle(advapi::table().openService(manager.get(), advapi::wide(name), access));
    }

    ScHandle(ScHandle &&other) noexcept
        : m_handle(other.m_handle)
    {
        // Without this both objects would close the same handle.
        other.m_handle = nullptr;
    }

private:
    advapi::ScHandle m_handle;
};
