#pragma once

#include <ctime>
#include <string>
#include <string_view>

// "2024/03/02 09:05:03 message\n": the one line the worker writes to standard
// error when it cannot give an answer.
std::string formatFatalLine(const std::tm& localTime, std::string_view message);

// Writes the fatal line for the current local time and ends the process with
// status 1 at once. Clean-up of open connections is left to the end of the process.
[[noreturn]] void fatal(std::string_view message);
