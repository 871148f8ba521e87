#pragma once

#include <QString>
#include <QStringList>

// Tells whether the process runs with administrator rights and, where the system can elevate,
// launches an elevated copy of the program. The administrator test and the relaunch are
// platform code: adminauthorization_win.cpp on Windows, adminauthorization.cpp elsewhere.
class AdminAuthorization
{
public:
    AdminAuthorization() = delete;

    static bool isAdministrator();

    // Whether an elevated copy could be launched at all: only on Windows, with user account
    // control on (without it the shell's copy gets no more rights than this process).
    static bool canRelaunchElevated();

    // True when the shell accepted the launch of an elevated copy of program with arguments;
    // nothing waits for that copy. False when elevation is impossible or the launch failed.
    static bool getAdminRights(const QString &program, const QStringList &arguments);

    // Tests stand in for the system: each function set here answers in place of the real one;
    // nullptr (or a null member) restores it.
    struct Overrides
    {
        bool (*isAdministrator)() = nullptr;
        bool (*canRelaunchElevated)() = nullptr;
        bool (*getAdminRights)(const QString &program, const QStringList &arguments) = nullptr;
    };
    static void setOverridesForTesting(const Overrides *overrides);

    // One command-line text for the shell. With an empty program the text starts with the space
    // before the first argument; no arguments give an empty text.
    static QString buildCommandLine(const QString &program, const QStringList &arguments);

private:
    static const Overrides *overrides();
};
