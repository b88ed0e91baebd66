#pragma once

// The program file's version record.
namespace Version {

inline constexpr char ProductName[] = "Corvane";
inline constexpr char InternalName[] = "Corvane";
inline constexpr char FileVersion[] = "1.00";
inline constexpr char ProductVersion[] = "1.00";

} // namespace Version
