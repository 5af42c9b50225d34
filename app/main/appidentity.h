#pragma once

// Who the program is: the names its settings, caches and logs are filed
// under, and the identifier desktops match its windows with.
namespace AppIdentity {

inline constexpr char kVersion[] = "6.1.0";
inline constexpr char kOrganizationName[] = "Quorvalen Game Streaming Project";
inline constexpr char kOrganizationDomain[] = "quorvalen.net";
inline constexpr char kApplicationName[] = "Quorvalen";
// Reverse-domain identifier: the desktop file name and the window class.
inline constexpr char kReverseDomainId[] = "net.quorvalen.Quorvalen";

} // namespace AppIdentity
