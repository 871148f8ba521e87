#pragma once

#include <QString>

// The access list of a folder that holds what only the service's account and administrators
// may read (its logs hold cashiers' names and tax numbers): full control for the local system
// account, the Administrators group and the service's account, inherited by everything in the
// folder, and nothing from the folder's parent (Program Files lets every local user read).
namespace folderaccess {

// The access list in the security descriptor language, for an account given by its SID text
// (empty: the service runs as the local system account).
QString descriptorFor(const QString &accountSid);

// Creates the folder if it is missing and gives it that access list. account is as given to
// -i (empty, a bare name, .\name, DOMAIN\name or LocalSystem). False with the reason in error.
bool restrict(const QString &folder, const QString &account, QString *error);

// The account's SID as text (LookupAccountNameW, ConvertSidToStringSidW); empty with the reason
// in error when the account is unknown.
QString accountSid(const QString &account, QString *error);

} // namespace folderaccess
