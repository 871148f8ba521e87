/*
 * Ties a service-manager handle to a scope: the two open functions call through the loaded
 * function table and return an owner whose destructor closes the handle. A failed open gives a
 * null handle, which the destructor skips.
 */
#pragma once

#include "advapi.h"

// Owns one service-manager handle and closes it when it goes out of scope.
class ScopedScHandle
{
public:
    explicit ScopedScHandle(advapi::ScHandle handle = nullptr)
        : m_handle(handle)
    {}
    ~ScopedScHandle()
    {
        if (m_handle)
            advapi::table().closeServiceHandle(m_handle);
    }

    // A copy would close the handle a second time, so ownership can only be moved.
    ScopedScHandle(const ScopedScHandle &) = delete;
    ScopedScHandle &operator=(const ScopedScHandle &) = delete;

    advapi::ScHandle get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

    static ScopedScHandle openManager(advapi::Dword access)
    {
        return ScopedScHandle(advapi::table().openSCManager(nullptr, nullptr, access));
    }

    static ScopedScHandle openService(const ScopedScHandle &manager, const QString &name,
                                      advapi::Dword access)
    {
        // Avoids a call with a null manager; the caller sees the same empty result as for a failed
        // open.
        if (!manager)
            return ScopedScHandle();
        return ScopedScHandle(
            advapi::table().openService(manager.get(), advapi::wide(name), access));
    }

    ScopedScHandle(ScopedScHandle &&other) noexcept
        : m_handle(other.m_handle)
    {
        other.m_handle = nullptr;
    }

private:
    advapi::ScHandle m_handle;
};
