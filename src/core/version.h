// The program's version, as every program of the project prints it and as
// the package is numbered (cmake/install.cmake reads this line).
#pragma once

inline constexpr char kVersion[] = "1.30";
inline constexpr char kVersionSuffix[] = "";
