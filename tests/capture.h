// Captures what the program writes to standard output during a test.
#pragma once

#include <string>

// Starts sending standard output to a temporary file.
void start_capture();
// Ends the capture and returns the bytes written meanwhile.
std::string end_capture();
